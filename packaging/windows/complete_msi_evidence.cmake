# Completes a package built by wixl with what wixl cannot write for the evidence folder
# (ardentis.wxs, component EvidenceFolder):
#   - its access list, as an MsiLockPermissionsEx row applied by CreateFolders: owner
#     Administrators; SYSTEM and Administrators full control; Users read and execute; protected,
#     so nothing of %ProgramData%'s own list ("Users may create") reaches in. The same text as
#     EVIDENCE_SDDL in python_service/ardentis_service/windows/folders.py, which refuses a folder
#     that does not match it;
#   - the component's Permanent bit: uninstalling leaves the folder and the evidence in it;
# and the same access list for the install folder (component InstallFolder), whose programs and
# service script run as SYSTEM: wherever INSTALLDIR points, only administrators may change them.
#
#   cmake -DMSI=package.msi -DMSIBUILD=/usr/bin/msibuild -P complete_msi_evidence.cmake
foreach(variable MSI MSIBUILD)
    if(NOT DEFINED ${variable})
        message(FATAL_ERROR "complete_msi_evidence.cmake: ${variable} is not set")
    endif()
endforeach()

set(evidence_sddl "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)")
# msidbComponentAttributes64bit (256) | msidbComponentAttributesPermanent (16).
set(evidence_attributes 272)

# msibuild imports a table from an IDT file: column names, column types, then the table's name
# and key, then the rows, tab-separated.
set(idt_dir ${MSI}.evidence)
file(REMOVE_RECURSE ${idt_dir})
file(MAKE_DIRECTORY ${idt_dir})
string(JOIN "\t" names MsiLockPermissionsEx LockObject Table SDDLText Condition)
string(JOIN "\t" types s72 s72 s32 s0 S255)
string(JOIN "\t" key MsiLockPermissionsEx MsiLockPermissionsEx)
string(JOIN "\t" row EvidenceFolderAccess EVIDENCEDIR CreateFolder "${evidence_sddl}" "")
string(JOIN "\t" install_row InstallFolderAccess INSTALLDIR CreateFolder "${evidence_sddl}" "")
file(WRITE ${idt_dir}/MsiLockPermissionsEx.idt
     "${names}\n${types}\n${key}\n${row}\n${install_row}\n")

execute_process(
    COMMAND ${MSIBUILD} ${MSI} -i ${idt_dir}/MsiLockPermissionsEx.idt
            -q "UPDATE `Component` SET `Attributes` = ${evidence_attributes} WHERE `Component` = 'EvidenceFolder'"
    RESULT_VARIABLE status)
file(REMOVE_RECURSE ${idt_dir})
if(NOT status EQUAL 0)
    message(FATAL_ERROR "msibuild could not complete ${MSI} (${status})")
endif()
