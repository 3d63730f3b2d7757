# A stand-in for Get-AuthenticodeSignature: answers from "signatures" in the STANDIN_STATE file
# (by path; "unreadable" makes it throw as for a file it may not open) and notes the call in
# STANDIN_LOG. Subject and issuer are distinguished names, as on a real certificate.
# As the real one (Get-AuthenticodeSignature reference; the Signature class): Status is a
# SignatureStatus name (Valid, NotSigned, HashMismatch, NotTrusted, UnknownError, ...);
# SignerCertificate is $null on an unsigned file; Thumbprint is upper-case hex.

function Get-AuthenticodeSignature {
    param([string]$LiteralPath)
    $state = [System.IO.File]::ReadAllText($env:STANDIN_STATE) |
        Microsoft.PowerShell.Utility\ConvertFrom-Json
    $line = Microsoft.PowerShell.Utility\ConvertTo-Json -Compress -InputObject (
        [pscustomobject]@{ cmdlet = 'Get-AuthenticodeSignature'; params = @{ LiteralPath = $LiteralPath } })
    [System.IO.File]::AppendAllText($env:STANDIN_LOG, $line + "`n")
    $known = $state.signatures.PSObject.Properties[$LiteralPath]
    if ($null -eq $known) {
        return [pscustomobject]@{ Status = 'NotSigned'; SignerCertificate = $null }
    }
    if ($null -ne $known.Value.unreadable) { throw $known.Value.unreadable }
    $certificate = [pscustomobject]@{
        Thumbprint = $known.Value.thumbprint
        Subject = $known.Value.subject
        Issuer = $known.Value.issuer
    }
    [pscustomobject]@{ Status = $known.Value.status; SignerCertificate = $certificate }
}

Export-ModuleMember -Function Get-AuthenticodeSignature
