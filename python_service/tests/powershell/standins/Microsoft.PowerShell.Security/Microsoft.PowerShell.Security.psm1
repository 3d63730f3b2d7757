# A stand-in for Get-AuthenticodeSignature: answers from "signatures" in the STANDIN_STATE file
# (by path) and notes the call in STANDIN_LOG.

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
    $certificate = [pscustomobject]@{
        Thumbprint = $known.Value.thumbprint
        SubjectName = $known.Value.subject
        IssuerName = $known.Value.issuer
    }
    $certificate | Microsoft.PowerShell.Utility\Add-Member -MemberType ScriptMethod -Name GetNameInfo -Value {
        param($type, $forIssuer)
        if ($type -ne [System.Security.Cryptography.X509Certificates.X509NameType]::SimpleName) {
            throw 'only simple names are asked for'
        }
        if ($forIssuer) { $this.IssuerName } else { $this.SubjectName }
    }
    [pscustomobject]@{ Status = $known.Value.status; SignerCertificate = $certificate }
}

Export-ModuleMember -Function Get-AuthenticodeSignature
