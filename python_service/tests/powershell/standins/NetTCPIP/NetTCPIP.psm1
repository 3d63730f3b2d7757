# A stand-in for Get-NetTCPConnection: the listening sockets are "listeners" in the
# STANDIN_STATE file ({LocalPort, OwningProcess}). Notes the call in STANDIN_LOG.
# As the real one (Get-NetTCPConnection reference; the MSFT_NetTCPConnection class): LocalPort
# and OwningProcess are numbers (UInt16, UInt32), State the name "Listen"; a query that
# matches nothing is a non-terminating error (id "CmdletizationQuery_NotFound_OwningProcess,
# Get-NetTCPConnection"), which the reading silences.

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
        Write-Error -Message 'No matching MSFT_NetTCPConnection objects found by CIM query for instances of the ROOT/StandardCimv2/MSFT_NetTCPConnection class on the  CIM server. Verify query parameters and retry.' `
            -Category ObjectNotFound -ErrorId 'CmdletizationQuery_NotFound_OwningProcess,Get-NetTCPConnection'
    }
    foreach ($socket in $found) {
        [pscustomobject]@{ LocalPort = $socket.LocalPort; OwningProcess = $socket.OwningProcess; State = 'Listen' }
    }
}

Export-ModuleMember -Function Get-NetTCPConnection
