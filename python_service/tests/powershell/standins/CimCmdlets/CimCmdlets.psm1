# A stand-in for Get-CimInstance that knows one class, Win32_Service, and one service: the
# remote desktop service described by "termService" in the STANDIN_STATE file (null: the
# machine has none). Notes the call in STANDIN_LOG.
# As the real one (Get-CimInstance reference; the Win32_Service class): a filter that matches
# nothing gives no object and no error; State is one of the class's fixed English values
# ("Running", "Stopped", "Start Pending", ...), never localised; ProcessId is 0 while the
# service is stopped; "denied" in the state is the refusal of a user WMI will not answer
# (category PermissionDenied, id "HRESULT 0x80041003,...GetCimInstanceCommand").

function Get-CimInstance {
    [CmdletBinding()]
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
    if ($null -ne $state.cimDenied) {
        Write-Error -Message $state.cimDenied -Category PermissionDenied `
            -ErrorId 'HRESULT 0x80041003,Microsoft.Management.Infrastructure.CimCmdlets.GetCimInstanceCommand'
        return
    }
    if ($null -ne $state.termService) {
        [pscustomobject]@{ Name = 'TermService'; ProcessId = $state.termService.ProcessId; State = $state.termService.State }
    }
}

Export-ModuleMember -Function Get-CimInstance
