# A stand-in for Get-CimInstance that knows one class, Win32_Service, and one service: the
# remote desktop service described by "termService" in the STANDIN_STATE file (null: the
# machine has none). Notes the call in STANDIN_LOG.

function Get-CimInstance {
    param([string]$ClassName, [string]$Filter, [int]$OperationTimeoutSec)
    $state = [System.IO.File]::ReadAllText($env:STANDIN_STATE) |
        Microsoft.PowerShell.Utility\ConvertFrom-Json
    $line = Microsoft.PowerShell.Utility\ConvertTo-Json -Compress -InputObject ([pscustomobject]@{
        cmdlet = 'Get-CimInstance'
        params = @{ ClassName = $ClassName; Filter = $Filter; OperationTimeoutSec = [string]$OperationTimeoutSec }
    })
    [System.IO.File]::AppendAllText($env:STANDIN_LOG, $line + "`n")
    if ($ClassName -ne 'Win32_Service' -or $Filter -ne "Name='TermService'") {
        throw "unexpected query: $ClassName $Filter"
    }
    if ($null -ne $state.termService) {
        [pscustomobject]@{ Name = 'TermService'; ProcessId = $state.termService.ProcessId; State = $state.termService.State }
    }
}

Export-ModuleMember -Function Get-CimInstance
