<#
.SYNOPSIS
    Intune Remediations remediation script for Ardentis: brings this endpoint to the baseline.

.DESCRIPTION
    Runs "ardentis-cli.exe remediate-all" from the Ardentis installation (the MSI): each
    remediation an item needs, in the dashboard's order, stopping at the first failure; every
    step leaves its entry in the endpoint's operation log. Prints the progress lines once the
    tool has ended, then the compliance summary (one line of JSON). Exit status for Intune:
        0  every item is compliant afterwards;
        1  a remediation failed (its reason is the last line of output), an item is still
           outside the baseline, or the tool could not run.
    Run it as SYSTEM; 32-bit or 64-bit PowerShell both work, in full or Constrained Language
    Mode. The last line stays ASCII (\uXXXX for Chinese) unless the console's code page holds
    Chinese. The file is UTF-8 with a byte-order mark, which Windows PowerShell 5.1 needs to
    read its Chinese text.
#>
#include Shared.ps1

function Invoke-Remediation {
    # Whatever fails ends as a reason on standard output and exit status 1: text on standard
    # error would make Intune count the script itself as failed, with no reason shown.
    try {
        $cli = Find-ArdentisCli
        if ($null -eq $cli) {
            Write-Report (Get-MissingToolText)
            exit 1
        }
        $run = Invoke-ArdentisCli $cli 'remediate-all'
        # The progress first, then the summary.
        $progress = @(foreach ($line in ($run.errors -split "`r?`n")) { if ($line.Trim() -ne '') { $line } })
        $lines = $progress + @($run.output)
        if ($run.status -eq 0) {
            Write-Report $lines
            exit 0
        }
        if ($run.status -eq 1 -and $progress.Count -gt 0) {
            # The summary says what is left; the line that says why goes last, where Intune
            # shows it.
            $lines += $progress[$progress.Count - 1]
        } elseif ($run.status -ne 3) {
            $lines += ('ardentis-cli.exe remediate-all 以退出码 ' + $run.status + ' 结束。')
        }
        Write-Report $lines
        exit 1
    } catch {
        Write-Report (Get-ScriptFaultText '整改脚本' $_)
        exit 1
    }
}

if ($MyInvocation.InvocationName -ne '.') {
    Invoke-Remediation
}
