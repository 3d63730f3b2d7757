# A stand-in for Restart-Service that only notes the call in the JSON-lines file named by
# STANDIN_LOG.

function Restart-Service {
    param([string]$Name, [switch]$Force)
    $line = Microsoft.PowerShell.Utility\ConvertTo-Json -Compress -InputObject (
        [pscustomobject]@{ cmdlet = 'Restart-Service'; params = @{ Name = $Name; Force = [string]$Force } })
    [System.IO.File]::AppendAllText($env:STANDIN_LOG, $line + "`n")
}

Export-ModuleMember -Function Restart-Service
