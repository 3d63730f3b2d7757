<#
.SYNOPSIS
    Intune Remediations detection script for Ardentis: is this endpoint at the security baseline?

.DESCRIPTION
    Runs "ardentis-cli.exe check" from the Ardentis installation (the MSI) and prints its
    compliance summary, one line of JSON. Exit status for Intune:
        0  every baseline item is compliant;
        1  an item is not (ardentis-cli exit 3), so Intune runs Remediate-Ardentis.ps1,
           or the check could not run: the reason is the last line of output.
    Run it as SYSTEM ("Run this script using the logged-on credentials": No); 32-bit or 64-bit
    PowerShell both work, in full or Constrained Language Mode. The last line stays ASCII
    (\uXXXX for Chinese) unless the console's code page holds Chinese. The file is UTF-8 with
    a byte-order mark, which Windows PowerShell 5.1 needs to read its Chinese text.
#>
#include Shared.ps1

function Invoke-Detection {
    # Whatever fails ends as a reason on standard output and exit status 1: text on standard
    # error would make Intune count the script itself as failed, with no reason shown.
    try {
        $cli = Find-ArdentisCli
        if ($null -eq $cli) {
            Write-Report (Get-MissingToolText)
            exit 1
        }
        $run = Invoke-ArdentisCli $cli 'check'
        if ($run.status -eq 0 -or $run.status -eq 3) {
            Write-Report $run.output
            if ($run.status -eq 0) {
                exit 0
            }
            exit 1
        }
        $reason = $run.errors.Trim()
        if ($reason -eq '') {
            $reason = 'ardentis-cli.exe check 以退出码 ' + $run.status + ' 结束。'
        }
        Write-Report $reason
        exit 1
    } catch {
        Write-Report (Get-ScriptFaultText '检测脚本' $_)
        exit 1
    }
}

if ($MyInvocation.InvocationName -ne '.') {
    Invoke-Detection
}
