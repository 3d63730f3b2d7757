# Stand-ins for the NetSecurity cmdlets the service calls. They keep a pretend firewall in the
# JSON file named by STANDIN_STATE, so a rule added by one script is seen by the next, and note
# every call with its parameters in the JSON-lines file named by STANDIN_LOG.
#
# What they give is held to the real cmdlets' documented output (Microsoft's cmdlet reference
# for Get-NetFirewallProfile, Get-NetFirewallRule, Get-NetFirewall*Filter, New-NetFirewallRule;
# the CIM classes MSFT_NetFirewallProfile, MSFT_NetFirewallRule, MSFT_NetApplicationFilter and
# the other MSFT_Net*Filter classes of the root/StandardCimv2 namespace):
# - enums as their names when cast to text ("True", "Inbound", "Block", "Domain, Private");
#   a state may give them as the class's numbers instead, as a CIM instance would;
# - DisplayName is localised (a Chinese machine's built-in rules have Chinese names): the
#   state's rules carry such names, which the service must never match;
# - Program, Service, InterfaceAlias, LocalAddress, LocalUser, RemoteUser, RemoteMachine read
#   "Any" on a rule without that condition; Authentication and Encryption "NotRequired";
#   InterfaceType "Any"; OverrideBlockRules False; the application filter's Package is $null
#   on every rule that is not a Store app's (which gives the app's SID);
# - a property that holds one value comes back as that value, not an array of one;
# - a missing rule (Get-NetFirewallRule -Name) is a non-terminating error "No
#   MSFT_NetFirewallRule objects found with property 'Name' equal to '...'", id
#   CmdletizationQuery_NotFound_Name; a denied query a non-terminating error of category
#   PermissionDenied, id "Windows System Error 5,<cmdlet>", whose text is localised.

# Files are read and written through .NET: the Management module is itself stood in for.
function Read-State {
    [System.IO.File]::ReadAllText($env:STANDIN_STATE) | Microsoft.PowerShell.Utility\ConvertFrom-Json
}

function Save-State($state) {
    $text = Microsoft.PowerShell.Utility\ConvertTo-Json -InputObject $state -Depth 8
    [System.IO.File]::WriteAllText($env:STANDIN_STATE, $text)
}

# Records the call. Fails it as "fail" in the state says for this cmdlet: a text is thrown; a
# {"denied": text} is the non-terminating refusal of a real query (see above).
function Write-Call($name, $bound, $state) {
    $params = [ordered]@{}
    foreach ($key in $bound.Keys) {
        $value = $bound[$key]
        if ($value -is [array]) { $params[$key] = @($value | ForEach-Object { [string]$_ }) }
        else { $params[$key] = [string]$value }
    }
    $line = Microsoft.PowerShell.Utility\ConvertTo-Json -Compress -Depth 4 -InputObject (
        [pscustomobject]@{ cmdlet = $name; params = $params })
    [System.IO.File]::AppendAllText($env:STANDIN_LOG, $line + "`n")
    $failure = $state.fail.PSObject.Properties[$name]
    if ($null -eq $failure) { return $true }
    if ($null -ne $failure.Value.denied) {
        Write-Error -Message $failure.Value.denied -Category PermissionDenied `
            -ErrorId ('Windows System Error 5,' + $name)
        return $false
    }
    throw $failure.Value
}

# A rule of the state the cmdlet cannot give (a third-party rule the store holds but the
# provider cannot read): a non-terminating error for that rule alone, its instance as target.
function Test-Readable($rule, $name) {
    if ($null -eq $rule.PSObject.Properties['Unreadable']) { return $true }
    Write-Error -Message $rule.Unreadable -Category InvalidData -ErrorId ('HRESULT 0x8007000d,' + $name) `
        -TargetObject ([pscustomobject]@{ InstanceID = $rule.Name })
    $false
}

function Get-NetFirewallProfile {
    [CmdletBinding()]
    param([string]$PolicyStore)
    $state = Read-State
    if (-not (Write-Call 'Get-NetFirewallProfile' $PSBoundParameters $state)) { return }
    foreach ($p in $state.profiles) {
        [pscustomobject]@{
            Name = $p.Name; Enabled = $p.Enabled
            AllowLocalFirewallRules = Get-Condition $p 'AllowLocalFirewallRules' 'NotConfigured'
            AllowInboundRules = Get-Condition $p 'AllowInboundRules' 'NotConfigured'
            DefaultInboundAction = Get-Condition $p 'DefaultInboundAction' 'NotConfigured'
        }
    }
}

function Set-NetFirewallProfile {
    param([string[]]$Profile, [string]$Enabled)
    $state = Read-State
    $null = Write-Call 'Set-NetFirewallProfile' $PSBoundParameters $state
    foreach ($p in $state.profiles) { if ($Profile -contains $p.Name) { $p.Enabled = $Enabled } }
    Save-State $state
}

# A rule as Get-NetFirewallRule gives it: Name and InstanceID alike for a local rule (a Group
# Policy rule's are a GUID in braces), the enums as the state has them.
function Get-NetFirewallRule {
    [CmdletBinding()]
    param([string]$PolicyStore, [string]$Name)
    $state = Read-State
    if (-not (Write-Call 'Get-NetFirewallRule' $PSBoundParameters $state)) { return }
    $rules = @($state.rules | Where-Object { -not $Name -or $_.Name -eq $Name })
    if ($Name -and $rules.Count -eq 0) {
        Write-Error -Message "No MSFT_NetFirewallRule objects found with property 'Name' equal to '$Name'.  Verify the value of the property and retry." `
            -Category ObjectNotFound -ErrorId 'CmdletizationQuery_NotFound_Name,Get-NetFirewallRule'
    }
    foreach ($r in $rules) {
        if (-not (Test-Readable $r 'Get-NetFirewallRule')) { continue }
        [pscustomobject]@{
            InstanceID = $r.Name; Name = $r.Name; DisplayName = $r.DisplayName; Group = $r.Group
            Direction = $r.Direction; Action = $r.Action; Enabled = $r.Enabled; Profile = $r.Profile
            PolicyStoreSourceType = Get-Condition $r 'PolicyStoreSourceType' 'Local'
        }
    }
}

function Get-NetFirewallPortFilter {
    [CmdletBinding()]
    param([string]$PolicyStore)
    $state = Read-State
    if (-not (Write-Call 'Get-NetFirewallPortFilter' $PSBoundParameters $state)) { return }
    foreach ($r in $state.rules) {
        [pscustomobject]@{ InstanceID = $r.Name; Protocol = $r.Protocol; LocalPort = Get-Single $r.LocalPort }
    }
}

# A rule's condition as the filter cmdlets report it: its own value (null included), or what
# a rule without that condition has.
function Get-Condition($rule, $name, $unrestricted) {
    $value = $rule.PSObject.Properties[$name]
    if ($null -eq $value) { $unrestricted } else { Get-Single $value.Value }
}

# One value stays one value, as a CIM property of one element comes back.
function Get-Single($value) {
    $values = @($value)
    if ($values.Count -eq 1) { , $values[0] } else { , $values }
}

function Get-NetFirewallAddressFilter {
    [CmdletBinding()]
    param([string]$PolicyStore)
    $state = Read-State
    if (-not (Write-Call 'Get-NetFirewallAddressFilter' $PSBoundParameters $state)) { return }
    foreach ($r in $state.rules) {
        [pscustomobject]@{
            InstanceID = $r.Name; RemoteAddress = Get-Condition $r 'RemoteAddress' 'Any'
            LocalAddress = Get-Condition $r 'LocalAddress' 'Any'
        }
    }
}

function Get-NetFirewallApplicationFilter {
    [CmdletBinding()]
    param([string]$PolicyStore)
    $state = Read-State
    if (-not (Write-Call 'Get-NetFirewallApplicationFilter' $PSBoundParameters $state)) { return }
    foreach ($r in $state.rules) {
        [pscustomobject]@{
            InstanceID = $r.Name; Program = Get-Condition $r 'Program' 'Any'
            Package = Get-Condition $r 'Package' $null
        }
    }
}

function Get-NetFirewallServiceFilter {
    [CmdletBinding()]
    param([string]$PolicyStore)
    $state = Read-State
    if (-not (Write-Call 'Get-NetFirewallServiceFilter' $PSBoundParameters $state)) { return }
    foreach ($r in $state.rules) {
        [pscustomobject]@{ InstanceID = $r.Name; Service = Get-Condition $r 'Service' 'Any' }
    }
}

function Get-NetFirewallInterfaceTypeFilter {
    [CmdletBinding()]
    param([string]$PolicyStore)
    $state = Read-State
    if (-not (Write-Call 'Get-NetFirewallInterfaceTypeFilter' $PSBoundParameters $state)) { return }
    foreach ($r in $state.rules) {
        [pscustomobject]@{ InstanceID = $r.Name; InterfaceType = Get-Condition $r 'InterfaceType' 'Any' }
    }
}

function Get-NetFirewallInterfaceFilter {
    [CmdletBinding()]
    param([string]$PolicyStore)
    $state = Read-State
    if (-not (Write-Call 'Get-NetFirewallInterfaceFilter' $PSBoundParameters $state)) { return }
    foreach ($r in $state.rules) {
        [pscustomobject]@{ InstanceID = $r.Name; InterfaceAlias = Get-Condition $r 'InterfaceAlias' 'Any' }
    }
}

function Get-NetFirewallSecurityFilter {
    [CmdletBinding()]
    param([string]$PolicyStore)
    $state = Read-State
    if (-not (Write-Call 'Get-NetFirewallSecurityFilter' $PSBoundParameters $state)) { return }
    foreach ($r in $state.rules) {
        [pscustomobject]@{
            InstanceID = $r.Name
            Authentication = Get-Condition $r 'Authentication' 'NotRequired'
            Encryption = Get-Condition $r 'Encryption' 'NotRequired'
            OverrideBlockRules = Get-Condition $r 'OverrideBlockRules' $false
            LocalUser = Get-Condition $r 'LocalUser' 'Any'
            RemoteUser = Get-Condition $r 'RemoteUser' 'Any'
            RemoteMachine = Get-Condition $r 'RemoteMachine' 'Any'
        }
    }
}

function Remove-NetFirewallRule {
    param([Parameter(ValueFromPipeline = $true)]$InputObject)
    process {
        $state = Read-State
        $null = Write-Call 'Remove-NetFirewallRule' @{ InputObject = $InputObject.Name } $state
        $state.rules = @($state.rules | Where-Object { $_.Name -ne $InputObject.Name })
        Save-State $state
    }
}

# A new rule has the conditions it was given and no others, as the real cmdlet makes it.
function New-NetFirewallRule {
    param($Name, $DisplayName, $Group, $Direction, $Action, $Protocol, $LocalPort, $Profile, $Enabled,
          $Service)
    $state = Read-State
    $null = Write-Call 'New-NetFirewallRule' $PSBoundParameters $state
    if (@($state.rules | Where-Object { $_.Name -eq $Name }).Count -gt 0) {
        throw "Cannot create a file when that file already exists."
    }
    $state.rules = @($state.rules) + [pscustomobject]@{
        Name = $Name; DisplayName = $DisplayName; Group = $Group; Direction = $Direction
        Action = $Action; Enabled = $Enabled; Profile = $Profile; Protocol = $Protocol
        LocalPort = @($LocalPort); RemoteAddress = @('Any')
        Service = $(if ($Service) { $Service } else { 'Any' })
    }
    Save-State $state
}

Export-ModuleMember -Function *-NetFirewall*
