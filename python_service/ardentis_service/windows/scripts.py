"""Every PowerShell script the driver runs, in one place; the modules that run them name them.

Each is written for Windows PowerShell 5.1 and for Constrained Language Mode, where App Control
or AppLocker enforce scripts: variables, hashtables, operators and cmdlets only (no .NET
methods except on core types, no new objects, no [pscustomobject]), every cmdlet by its
module-qualified name, in ASCII and without double quotes. Values never enter the text: a
script reads them from $params (see powershell.py).
"""

# Which process listens for remote desktop, and on which TCP ports: the live answer, where
# the registry only says what the service will take at its next start.
# A query WMI refuses answers why, so that the rest of the reading stands.
LISTENER_FUNCTION = r"""function Read-RdpListener {
    try {
        $services = @(CimCmdlets\Get-CimInstance -ClassName Win32_Service -Filter 'Name=''TermService''' -OperationTimeoutSec 30)
    } catch {
        $id = [string]$_.FullyQualifiedErrorId
        $refused = ([string]$_.CategoryInfo.Category -eq 'PermissionDenied') -or ($id -like '*0x80041003*') -or ($id -like '*AccessDenied*')
        return @{ error = [string]$_.Exception.Message; refused = $refused; listening = @() }
    }
    if ($services.Count -eq 0) { return $null }
    $processId = [int]$services[0].ProcessId
    $listening = @()
    if ($processId -gt 0) {
        $connections = @(NetTCPIP\Get-NetTCPConnection -State Listen -OwningProcess $processId -ErrorAction SilentlyContinue)
        $listening = @(foreach ($connection in $connections) { [int]$connection.LocalPort })
    }
    @{ state = [string]$services[0].State; processId = $processId; listening = $listening }
}
"""

# Each file gets its own answer: one that cannot be read (a security product's
# self-protection) is "UnknownError" on its own, not a failure of the whole reading. The
# certificate's names are taken as its distinguished names (properties work in every language
# mode, GetNameInfo does not) and the simple names read from them in signatures.py.
SIGNATURE_FUNCTION = r"""function Read-Signature($path) {
    try {
        $signature = Microsoft.PowerShell.Security\Get-AuthenticodeSignature -LiteralPath $path
        $certificate = $signature.SignerCertificate
        $answer = @{ status = [string]$signature.Status; subject = ''; issuer = ''; thumbprint = '' }
        if ($null -ne $certificate) {
            $answer.subject = [string]$certificate.Subject
            $answer.issuer = [string]$certificate.Issuer
            $answer.thumbprint = [string]$certificate.Thumbprint
        }
        $answer
    } catch {
        @{ status = 'UnknownError'; subject = ''; issuer = ''; thumbprint = ''; reason = [string]$_.Exception.Message }
    }
}
"""

# Everything a reading needs: the firewall's profiles and rules with every filter that can
# narrow a rule, the remote desktop listener, and the signatures of the given programs.
# Rules and filters come in bulk from the active store and are joined by InstanceID; a rule
# whose filter is missing reports nothing for it, which counts as narrowed.
# The firewall part, shared with `doctor`: leaves the profiles in $profiles, the TCP port
# rules in $found, what a query could not read in $readErrors and the rules that could not be
# read in $skipped. A query that fails, for one rule or as a whole, is noted and the reading
# goes on: a refusal is told by the error's category or Windows' error 5, never by its text,
# which is localised.
FIREWALL_READING = r"""function Group-ByInstance($items) {
    $table = @{}
    foreach ($item in @($items)) { $table[[string]$item.InstanceID] = $item }
    $table
}
function Select-Texts($table, $id, $name) {
    $item = $table[$id]
    if ($null -ne $item) { foreach ($value in @($item.$name)) { [string]$value } }
}
function Read-Part($part, $command) {
    $queryErrors = $null
    $items = @()
    try { $items = @(& $command -PolicyStore ActiveStore -ErrorAction SilentlyContinue -ErrorVariable queryErrors) } catch { $queryErrors = @($_) }
    $reads.errors += @(foreach ($e in @($queryErrors)) {
        if ($null -eq $e) { continue }
        $id = [string]$e.FullyQualifiedErrorId
        # A rule the query could not give names itself as the error's target instance.
        $target = ''
        if ($null -ne $e.TargetObject) { $target = [string]$e.TargetObject.InstanceID }
        @{
            part = $part; target = $target; reason = [string]$e.Exception.Message; errorId = $id
            refused = ([string]$e.CategoryInfo.Category -eq 'PermissionDenied') -or ($id -like 'Windows System Error 5,*') -or ($id -like '*AccessDenied*') -or ($id -like '*UnauthorizedAccess*')
        }
    })
    @{ items = $items }
}
function Read-Table($part, $command) {
    Group-ByInstance (Read-Part $part $command).items
}
$reads = @{ errors = @() }
$profiles = @(foreach ($profile in (Read-Part 'profiles' 'NetSecurity\Get-NetFirewallProfile').items) {
    @{
        name = [string]$profile.Name; enabled = [string]$profile.Enabled
        allowLocalRules = [string]$profile.AllowLocalFirewallRules
        allowInboundRules = [string]$profile.AllowInboundRules
        defaultInboundAction = [string]$profile.DefaultInboundAction
    }
})
$rules = Read-Table 'rules' 'NetSecurity\Get-NetFirewallRule'
$addresses = Read-Table 'addresses' 'NetSecurity\Get-NetFirewallAddressFilter'
$applications = Read-Table 'applications' 'NetSecurity\Get-NetFirewallApplicationFilter'
$services = Read-Table 'services' 'NetSecurity\Get-NetFirewallServiceFilter'
$interfaceTypes = Read-Table 'interfaceTypes' 'NetSecurity\Get-NetFirewallInterfaceTypeFilter'
$interfaces = Read-Table 'interfaces' 'NetSecurity\Get-NetFirewallInterfaceFilter'
$security = Read-Table 'security' 'NetSecurity\Get-NetFirewallSecurityFilter'
$ports = (Read-Part 'ports' 'NetSecurity\Get-NetFirewallPortFilter').items
$readErrors = $reads.errors
$skipped = @()
$found = @(foreach ($filter in $ports) {
    $id = ''
    try {
        $id = [string]$filter.InstanceID
        $protocol = [string]$filter.Protocol
        if (@('TCP', '6', 'Any', '') -notcontains $protocol) { continue }
        $rule = $rules[$id]
        if ($null -eq $rule) { continue }
        @{
            name = [string]$rule.Name
            direction = [string]$rule.Direction
            action = [string]$rule.Action
            enabled = [string]$rule.Enabled
            profile = [string]$rule.Profile
            protocol = $protocol
            localPorts = @(foreach ($port in @($filter.LocalPort)) { [string]$port })
            remoteAddresses = @(Select-Texts $addresses $id 'RemoteAddress')
            localAddresses = @(Select-Texts $addresses $id 'LocalAddress')
            programs = @(Select-Texts $applications $id 'Program')
            packages = @(Select-Texts $applications $id 'Package')
            services = @(Select-Texts $services $id 'Service')
            interfaceTypes = @(Select-Texts $interfaceTypes $id 'InterfaceType')
            interfaces = @(Select-Texts $interfaces $id 'InterfaceAlias')
            authentication = @(Select-Texts $security $id 'Authentication')
            encryption = @(Select-Texts $security $id 'Encryption')
            localUsers = @(Select-Texts $security $id 'LocalUser')
            remoteUsers = @(Select-Texts $security $id 'RemoteUser')
            remoteMachines = @(Select-Texts $security $id 'RemoteMachine')
            overrideBlockRules = @(Select-Texts $security $id 'OverrideBlockRules')
        }
    } catch {
        $skipped += @{ name = $id; reason = [string]$_.Exception.Message }
    }
})
"""
READ_MACHINE_SCRIPT = (
    LISTENER_FUNCTION
    + SIGNATURE_FUNCTION
    + FIREWALL_READING
    + r"""$signatures = @(foreach ($path in @($params.paths)) { Read-Signature $path })
@{
    profiles = $profiles; rules = $found; readErrors = $readErrors; skipped = $skipped
    remoteDesktop = (Read-RdpListener); signatures = $signatures
}
"""
)

# Replaces any earlier rule of the same name, so running a remediation again leaves
# exactly one rule per purpose.
ENSURE_RULES_SCRIPT = r"""foreach ($rule in @($params.rules)) {
    $existing = @(NetSecurity\Get-NetFirewallRule -Name $rule.name -ErrorAction SilentlyContinue)
    if ($existing.Count -gt 0) { $existing | NetSecurity\Remove-NetFirewallRule }
    $settings = @{
        Name = $rule.name; DisplayName = $rule.displayName; Group = $params.group
        Direction = 'Inbound'; Action = $rule.action; Protocol = $rule.protocol
        LocalPort = $rule.port; Profile = 'Any'; Enabled = 'True'
    }
    if ($rule.service) { $settings['Service'] = $rule.service }
    $null = NetSecurity\New-NetFirewallRule @settings
}
"""

ENABLE_FIREWALL_SCRIPT = r"""$everyProfile = @('Domain', 'Private', 'Public')
NetSecurity\Set-NetFirewallProfile -Profile $everyProfile -Enabled True
"""

# The service reads its port when it starts; it has moved only once its own process listens
# on the new one.
RESTART_RDP_SCRIPT = (
    LISTENER_FUNCTION
    + r"""Microsoft.PowerShell.Management\Restart-Service -Name TermService -Force
$port = [int]$params.port
$until = (Microsoft.PowerShell.Utility\Get-Date).AddSeconds([int]$params.waitSeconds)
while ($true) {
    $listener = Read-RdpListener
    if ($null -ne $listener -and @($listener.listening) -contains $port) { break }
    if ((Microsoft.PowerShell.Utility\Get-Date) -ge $until) { break }
    Microsoft.PowerShell.Utility\Start-Sleep -Seconds 1
}
@{ remoteDesktop = $listener }
"""
)

# What an undo of ours needs: which of the given rules of ours exist (by exact name, in our
# group), each firewall profile's own state, and the remote desktop listener. Read before a
# remediation acts, for its record, and again before and after its undo.
UNDO_READ_SCRIPT = (
    LISTENER_FUNCTION
    + r"""$existing = @(foreach ($name in @($params.names)) {
    $rule = @(NetSecurity\Get-NetFirewallRule -Name $name -ErrorAction SilentlyContinue)
    if ($rule.Count -gt 0 -and [string]$rule[0].Group -eq [string]$params.group) { [string]$rule[0].Name }
})
$profiles = @(foreach ($profile in @(NetSecurity\Get-NetFirewallProfile -PolicyStore PersistentStore)) {
    @{ name = [string]$profile.Name; enabled = [string]$profile.Enabled }
})
@{ rules = $existing; profiles = $profiles; remoteDesktop = (Read-RdpListener) }
"""
)

# Removes exactly the rules named, and only those of our group: an undo takes back what one
# remediation added and nothing else.
UNDO_REMOVE_RULES_SCRIPT = r"""foreach ($name in @($params.names)) {
    $rule = @(NetSecurity\Get-NetFirewallRule -Name $name -ErrorAction SilentlyContinue)
    if ($rule.Count -gt 0 -and [string]$rule[0].Group -eq [string]$params.group) {
        $rule | NetSecurity\Remove-NetFirewallRule
    }
}
"""

# Puts each named profile back to the state recorded for it ('True' or 'False').
UNDO_PROFILES_SCRIPT = r"""foreach ($profile in @($params.profiles)) {
    NetSecurity\Set-NetFirewallProfile -Profile ([string]$profile.name) -Enabled ([string]$profile.enabled)
}
"""

# The remote desktop service alone, for putting right a move that was cut off.
READ_LISTENER_SCRIPT = LISTENER_FUNCTION + r"""@{ remoteDesktop = (Read-RdpListener) }
"""

SCRIPTS = (
    READ_MACHINE_SCRIPT,
    ENSURE_RULES_SCRIPT,
    ENABLE_FIREWALL_SCRIPT,
    RESTART_RDP_SCRIPT,
    READ_LISTENER_SCRIPT,
    UNDO_READ_SCRIPT,
    UNDO_REMOVE_RULES_SCRIPT,
    UNDO_PROFILES_SCRIPT,
)

# Get-AuthenticodeSignature opens each file itself, so the caller keeps the file open with
# writing and deleting denied while this runs.
AUTHENTICODE_SCRIPT = (
    SIGNATURE_FUNCTION
    + r"""@{ signatures = @(foreach ($path in @($params.paths)) { Read-Signature $path }) }
"""
)

# Through the system's own network stack (BITS), not Python's: it takes the machine's proxy
# (WPAD, PAC or the configured one, for SYSTEM too) and the system's certificate store, whose
# roots Windows fetches as they are needed. The job runs in the foreground, and is removed
# when it has not finished in time, so nothing is left queued behind us.
DOWNLOAD_SCRIPT = r"""$job = BitsTransfer\Start-BitsTransfer -Source $params.url -Destination $params.path -Asynchronous -Priority Foreground -ProxyUsage SystemDefault -TransferType Download -DisplayName 'Ardentis'
$until = (Microsoft.PowerShell.Utility\Get-Date).AddSeconds([int]$params.seconds)
while (@('Transferred', 'Error', 'Cancelled') -notcontains [string]$job.JobState) {
    if ((Microsoft.PowerShell.Utility\Get-Date) -ge $until) {
        BitsTransfer\Remove-BitsTransfer -BitsJob $job
        return @{ state = 'Timeout' }
    }
    Microsoft.PowerShell.Utility\Start-Sleep -Milliseconds 500
}
$state = [string]$job.JobState
if ($state -eq 'Transferred') {
    BitsTransfer\Complete-BitsTransfer -BitsJob $job
    return @{ state = $state }
}
$reason = [string]$job.ErrorDescription
BitsTransfer\Remove-BitsTransfer -BitsJob $job
@{ state = $state; reason = $reason }
"""

# The reading: the firewall part of the driver's own, each part caught on its own so that one
# failing part still leaves the others, plus what only doctor asks (the language mode, the
# PowerShell version, whether NetSecurity loads).
DOCTOR_SCRIPT = (
    LISTENER_FUNCTION
    + SIGNATURE_FUNCTION
    + r"""$answer = @{
    languageMode = [string]$ExecutionContext.SessionState.LanguageMode
    version = [string]$PSVersionTable.PSVersion
}
try {
    $null = Microsoft.PowerShell.Core\Import-Module -Name NetSecurity -ErrorAction Stop
    $answer.netSecurity = @{ loaded = $true; reason = '' }
} catch {
    $answer.netSecurity = @{ loaded = $false; reason = [string]$_.Exception.Message }
}
try {
"""
    + FIREWALL_READING
    + r"""    $answer.firewall = @{ profiles = $profiles; rules = $found; readErrors = $readErrors; skipped = $skipped }
} catch {
    $answer.firewallError = [string]$_.Exception.Message
}
try {
    $answer.remoteDesktop = @{ service = (Read-RdpListener) }
} catch {
    $answer.remoteDesktopError = [string]$_.Exception.Message
}
$answer.signatures = @(foreach ($path in @($params.paths)) { Read-Signature $path })
$answer
"""
)

# The frame around each script in the session (powershell.py fills in the markers, the
# parameters and the body), the line of standard input that runs it, and the session's first
# line: the system's modules alone before the first cmdlet is loaded.
SESSION_WRAPPER = r"""& {
$global:ErrorActionPreference = 'Stop'
$global:ProgressPreference = 'SilentlyContinue'
$global:WarningPreference = 'SilentlyContinue'
$env:PSModulePath = $env:@MODULES@
Microsoft.PowerShell.Utility\Remove-TypeData -TypeName System.Array -ErrorAction SilentlyContinue
function Write-AsciiJson($value) {
    $json = Microsoft.PowerShell.Utility\ConvertTo-Json -InputObject $value -Depth 8 -Compress
    $parts = foreach ($part in ($json -split '([^\x00-\x7e])')) {
        if ($part.Length -eq 1 -and [int][char]$part -gt 126) { '\u{0:x4}' -f [int][char]$part }
        else { $part }
    }
    Microsoft.PowerShell.Utility\Write-Output ('@MARKER@' + (-join $parts))
}
$status = 0
try {
    $params = '@PARAMS@' | Microsoft.PowerShell.Utility\ConvertFrom-Json
    $result = & {
@BODY@
    }
    if ($null -ne $result) { Write-AsciiJson $result }
} catch {
    Write-AsciiJson @{
        ardentisError = [string]$_.Exception.Message
        errorId = [string]$_.FullyQualifiedErrorId
        languageMode = [string]$ExecutionContext.SessionState.LanguageMode
    }
    $status = 1
}
Microsoft.PowerShell.Utility\Write-Output ('@END@' + $status)
}
"""

SESSION_LINE = (
    "try { Microsoft.PowerShell.Utility\\Invoke-Expression ('%s' -replace '%s', [char]10) } "
    "catch { 'ARDENTIS-FAILED:' + [string]$_.Exception.Message; '%s%d:1' }\n"
)
SESSION_START = "$env:PSModulePath = $env:%s\n"
