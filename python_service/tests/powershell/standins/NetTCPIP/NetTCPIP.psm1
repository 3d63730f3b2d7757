# A stand-in for Get-NetTCPConnection: the listening sockets are "listeners" in the
# STANDIN_STATE file ({LocalPort, OwningProcess}). Notes the call in STANDIN_LOG.

function Get-NetTCPConnection {
    [CmdletBinding()]
    param([string]$State, [int]$OwningProcess)
    $machine = [System.IO.File]::ReadAllText($env:STANDIN_STATE) |
        Microsoft.PowerShell.Utility\ConvertFrom-Json
    $line = Microsoft.PowerShell.Utility\ConvertTo-Json -Compress -InputObject ([pscustomobject]@{
        cmdlet = 'Get-NetTCPConnection'; params = @{ State = $State; OwningProcess = [string]$OwningProcess }
    })
    [System.IO.File]::AppendAllText($env:STANDIN_LOG, $line + "`n")
    $found = @($machine.listeners | Where-Object { $_.OwningProcess -eq $OwningProcess })
    if ($found.Count -eq 0) {
        Write-Error 'No MSFT_NetTCPConnection objects found with property ''OwningProcess'' equal to the value given.'
    }
    foreach ($socket in $found) {
        [pscustomobject]@{ LocalPort = $socket.LocalPort; OwningProcess = $socket.OwningProcess; State = 'Listen' }
    }
}

Export-ModuleMember -Function Get-NetTCPConnection
