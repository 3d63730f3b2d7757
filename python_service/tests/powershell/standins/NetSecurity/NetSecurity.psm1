# Stand-ins for the NetSecurity cmdlets the service calls. They keep a pretend firewall in the
# JSON file named by STANDIN_STATE, so a rule added by one script is seen by the next, and note
# every call with its parameters in the JSON-lines file named by STANDIN_LOG.

# Files are read and written through .NET: the Management module is itself stood in for.
function Read-State {
    [System.IO.File]::ReadAllText($env:STANDIN_STATE) | Microsoft.PowerShell.Utility\ConvertFrom-Json
}

function Save-State($state) {
    $text = Microsoft.PowerShell.Utility\ConvertTo-Json -InputObject $state -Depth 8
    [System.IO.File]::WriteAllText($env:STANDIN_STATE, $text)
}

# Records the call; fails it when the state names this cmdlet under "fail".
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
    if ($null -ne $failure) { throw $failure.Value }
}

function Get-NetFirewallProfile {
    param([string]$PolicyStore)
    $state = Read-State
    Write-Call 'Get-NetFirewallProfile' $PSBoundParameters $state
    foreach ($p in $state.profiles) {
        $local = if ($null -eq $p.AllowLocalFirewallRules) { 'NotConfigured' } else { $p.AllowLocalFirewallRules }
        [pscustomobject]@{ Name = $p.Name; Enabled = $p.Enabled; AllowLocalFirewallRules = $local }
    }
}

function Set-NetFirewallProfile {
    param([string[]]$Profile, [string]$Enabled)
    $state = Read-State
    Write-Call 'Set-NetFirewallProfile' $PSBoundParameters $state
    foreach ($p in $state.profiles) { if ($Profile -contains $p.Name) { $p.Enabled = $Enabled } }
    Save-State $state
}

function Get-NetFirewallRule {
    [CmdletBinding()]
    param([string]$PolicyStore, [string]$Name)
    $state = Read-State
    Write-Call 'Get-NetFirewallRule' $PSBoundParameters $state
    $rules = @($state.rules | Where-Object { -not $Name -or $_.Name -eq $Name })
    if ($Name -and $rules.Count -eq 0) {
        Write-Error "No MSFT_NetFirewallRule objects found with property 'Name' equal to '$Name'."
    }
    foreach ($r in $rules) {
        [pscustomobject]@{
            InstanceID = $r.Name; Name = $r.Name; DisplayName = $r.DisplayName; Group = $r.Group
            Direction = $r.Direction; Action = $r.Action; Enabled = $r.Enabled; Profile = $r.Profile
        }
    }
}

function Get-NetFirewallPortFilter {
    param([string]$PolicyStore)
    $state = Read-State
    Write-Call 'Get-NetFirewallPortFilter' $PSBoundParameters $state
    foreach ($r in $state.rules) {
        [pscustomobject]@{ InstanceID = $r.Name; Protocol = $r.Protocol; LocalPort = $r.LocalPort }
    }
}

# A rule's condition as the filter cmdlets report it: its own value, or what a rule without
# that condition has.
function Get-Condition($rule, $name, $unrestricted) {
    $value = $rule.PSObject.Properties[$name]
    if ($null -eq $value) { $unrestricted } else { $value.Value }
}

function Get-NetFirewallAddressFilter {
    param([string]$PolicyStore)
    $state = Read-State
    Write-Call 'Get-NetFirewallAddressFilter' $PSBoundParameters $state
    foreach ($r in $state.rules) {
        [pscustomobject]@{
            InstanceID = $r.Name; RemoteAddress = $r.RemoteAddress
            LocalAddress = Get-Condition $r 'LocalAddress' 'Any'
        }
    }
}

function Get-NetFirewallApplicationFilter {
    param([string]$PolicyStore)
    $state = Read-State
    Write-Call 'Get-NetFirewallApplicationFilter' $PSBoundParameters $state
    foreach ($r in $state.rules) {
        [pscustomobject]@{
            InstanceID = $r.Name; Program = Get-Condition $r 'Program' 'Any'
            Package = Get-Condition $r 'Package' 'Any'
        }
    }
}

function Get-NetFirewallServiceFilter {
    param([string]$PolicyStore)
    $state = Read-State
    Write-Call 'Get-NetFirewallServiceFilter' $PSBoundParameters $state
    foreach ($r in $state.rules) {
        [pscustomobject]@{ InstanceID = $r.Name; Service = Get-Condition $r 'Service' 'Any' }
    }
}

function Get-NetFirewallInterfaceTypeFilter {
    param([string]$PolicyStore)
    $state = Read-State
    Write-Call 'Get-NetFirewallInterfaceTypeFilter' $PSBoundParameters $state
    foreach ($r in $state.rules) {
        [pscustomobject]@{ InstanceID = $r.Name; InterfaceType = Get-Condition $r 'InterfaceType' 'Any' }
    }
}

function Get-NetFirewallInterfaceFilter {
    param([string]$PolicyStore)
    $state = Read-State
    Write-Call 'Get-NetFirewallInterfaceFilter' $PSBoundParameters $state
    foreach ($r in $state.rules) {
        [pscustomobject]@{ InstanceID = $r.Name; InterfaceAlias = Get-Condition $r 'InterfaceAlias' 'Any' }
    }
}

function Get-NetFirewallSecurityFilter {
    param([string]$PolicyStore)
    $state = Read-State
    Write-Call 'Get-NetFirewallSecurityFilter' $PSBoundParameters $state
    foreach ($r in $state.rules) {
        [pscustomobject]@{
            InstanceID = $r.Name
            Authentication = Get-Condition $r 'Authentication' 'NotRequired'
            Encryption = Get-Condition $r 'Encryption' 'NotRequired'
            OverrideBlockRules = Get-Condition $r 'OverrideBlockRules' 'False'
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
        Write-Call 'Remove-NetFirewallRule' @{ InputObject = $InputObject.Name } $state
        $state.rules = @($state.rules | Where-Object { $_.Name -ne $InputObject.Name })
        Save-State $state
    }
}

function New-NetFirewallRule {
    param($Name, $DisplayName, $Group, $Direction, $Action, $Protocol, $LocalPort, $Profile, $Enabled,
          $Service)
    $state = Read-State
    Write-Call 'New-NetFirewallRule' $PSBoundParameters $state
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
