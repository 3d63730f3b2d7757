# Stand-ins for the BITS cmdlets a download uses. "bits" in the STANDIN_STATE file says how the
# transfer ends ({state, content, error}); the file appears at Complete-BitsTransfer, as with
# BITS. Every call is noted in STANDIN_LOG.
# As the real ones (Start-BitsTransfer, Complete-BitsTransfer reference; the BitsJob class):
# -Asynchronous returns the job at once; JobState is a name (Queued, Connecting, Transferring,
# TransientError, Error, Transferred, Cancelled, ...) and ErrorDescription a localised text;
# a job stays Queued while its owner is not logged on.

function Write-BitsCall($name, $params) {
    $line = Microsoft.PowerShell.Utility\ConvertTo-Json -Compress -InputObject (
        [pscustomobject]@{ cmdlet = $name; params = $params })
    [System.IO.File]::AppendAllText($env:STANDIN_LOG, $line + "`n")
}

function Start-BitsTransfer {
    param([string]$Source, [string]$Destination, [switch]$Asynchronous, [string]$Priority,
          [string]$ProxyUsage, [string]$TransferType, [string]$DisplayName)
    $state = [System.IO.File]::ReadAllText($env:STANDIN_STATE) |
        Microsoft.PowerShell.Utility\ConvertFrom-Json
    $bound = @{}
    foreach ($key in $PSBoundParameters.Keys) { $bound[$key] = [string]$PSBoundParameters[$key] }
    Write-BitsCall 'Start-BitsTransfer' $bound
    [pscustomobject]@{
        JobState = $state.bits.state; ErrorDescription = $state.bits.error
        Destination = $Destination; Content = $state.bits.content
    }
}

function Complete-BitsTransfer {
    param($BitsJob)
    Write-BitsCall 'Complete-BitsTransfer' @{}
    [System.IO.File]::WriteAllText($BitsJob.Destination, $BitsJob.Content)
}

function Remove-BitsTransfer {
    param($BitsJob)
    Write-BitsCall 'Remove-BitsTransfer' @{}
}

Export-ModuleMember -Function Start-BitsTransfer, Complete-BitsTransfer, Remove-BitsTransfer
