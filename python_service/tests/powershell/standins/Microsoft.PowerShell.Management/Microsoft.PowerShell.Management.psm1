# Stand-ins for Restart-Service and Start-Service that note the call in the JSON-lines file
# named by STANDIN_LOG. They fail as "fail" in the STANDIN_STATE file says; otherwise the
# (re)started remote desktop service listens where the next entry of "afterRestart" says
# (ports), and "termService.State" is "Running".
# As the real ones (Restart-Service, Start-Service reference): a service that does not start
# is a terminating error under -ErrorAction Stop whose text is localised (id
# "StartServiceFailed,Microsoft.PowerShell.Commands.RestartServiceCommand"); nothing is
# written to the output without -PassThru.

function Restart-Service {
    param([string]$Name, [switch]$Force)
    $line = Microsoft.PowerShell.Utility\ConvertTo-Json -Compress -InputObject (
        [pscustomobject]@{ cmdlet = 'Restart-Service'; params = @{ Name = $Name; Force = [string]$Force } })
    [System.IO.File]::AppendAllText($env:STANDIN_LOG, $line + "`n")
    $state = [System.IO.File]::ReadAllText($env:STANDIN_STATE) |
        Microsoft.PowerShell.Utility\ConvertFrom-Json
    $failure = $state.fail.PSObject.Properties['Restart-Service']
    if ($null -ne $failure) { throw $failure.Value }
    $next = @($state.afterRestart)
    if ($next.Count -gt 0 -and $null -ne $state.termService) {
        $owner = $state.termService.ProcessId
        $state.listeners = @(foreach ($port in @($next[0])) { [pscustomobject]@{ LocalPort = $port; OwningProcess = $owner } })
        $state.afterRestart = @($next | Select-Object -Skip 1)
        $text = Microsoft.PowerShell.Utility\ConvertTo-Json -InputObject $state -Depth 8
        [System.IO.File]::WriteAllText($env:STANDIN_STATE, $text)
    }
}

Export-ModuleMember -Function Restart-Service
