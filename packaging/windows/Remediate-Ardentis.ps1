<#
.SYNOPSIS
    Intune Remediations remediation script for Ardentis: brings this endpoint to the baseline.

.DESCRIPTION
    Runs "ardentis-cli.exe remediate-all" from the Ardentis installation (the MSI): each
    remediation an item needs, in the dashboard's order, stopping at the first failure; every
    step leaves its entry in the endpoint's operation log. Prints the progress lines as they
    come, then the compliance summary (one line of JSON). Exit status for Intune:
        0  every item is compliant afterwards;
        1  a remediation failed (its reason is the last line of output), an item is still
           outside the baseline, or the tool could not run.
    Run it as SYSTEM; 32-bit or 64-bit PowerShell both work. The file is UTF-8 with a
    byte-order mark, which Windows PowerShell 5.1 needs to read its Chinese text.
#>
$ErrorActionPreference = 'Stop'
Set-StrictMode -Version 3.0

# Where the MSI installed the tool: the folder it records in the registry, else Ardentis under
# the 64-bit Program Files. Both come from HKLM's 64-bit view, which Intune's default 32-bit
# PowerShell would otherwise not see; never from the current directory, PATH or environment
# variables, which are not the administrators' to set.
function Read-MachineValue([string]$Path, [string]$Name) {
    $hive = [Microsoft.Win32.RegistryKey]::OpenBaseKey(
        [Microsoft.Win32.RegistryHive]::LocalMachine, [Microsoft.Win32.RegistryView]::Registry64)
    try {
        $key = $hive.OpenSubKey($Path)
        if ($null -eq $key) {
            return $null
        }
        try {
            return $key.GetValue($Name)
        } finally {
            $key.Dispose()
        }
    } finally {
        $hive.Dispose()
    }
}

function Find-ArdentisCli {
    $folders = @()
    $recorded = Read-MachineValue 'SOFTWARE\velto\Ardentis' 'InstallDir'
    if ($recorded -is [string] -and $recorded -ne '') {
        $folders += $recorded
    }
    $programFiles = Read-MachineValue 'SOFTWARE\Microsoft\Windows\CurrentVersion' 'ProgramFilesDir'
    if ($programFiles -is [string] -and $programFiles -ne '') {
        $folders += (Join-Path $programFiles 'Ardentis')
    }
    foreach ($folder in $folders) {
        if (-not [System.IO.Path]::IsPathRooted($folder)) {
            continue
        }
        $cli = Join-Path $folder 'ardentis-cli.exe'
        if (Test-Path -LiteralPath $cli -PathType Leaf) {
            return $cli
        }
    }
    return $null
}

# Started by its full path, in its own folder, with both streams read as UTF-8 (what the tool
# writes to a pipe). Its standard error is taken in too: a remediation script that writes to
# standard error counts as failed in Intune, whatever its exit code.
function Start-ArdentisCli([string]$Cli, [string]$Command) {
    $start = New-Object System.Diagnostics.ProcessStartInfo
    $start.FileName = $Cli
    $start.Arguments = $Command
    $start.WorkingDirectory = Split-Path -Parent $Cli
    $start.UseShellExecute = $false
    $start.CreateNoWindow = $true
    $start.RedirectStandardInput = $true
    $start.RedirectStandardOutput = $true
    $start.RedirectStandardError = $true
    $start.StandardOutputEncoding = New-Object System.Text.UTF8Encoding $false
    $start.StandardErrorEncoding = New-Object System.Text.UTF8Encoding $false
    $process = [System.Diagnostics.Process]::Start($start)
    $process.StandardInput.Close()
    return $process
}

# The last line of the output is what Intune shows for the device.
function Write-Lines([string]$Text) {
    foreach ($line in ($Text -split "`r?`n")) {
        if ($line.Trim() -ne '') {
            Write-Output $line
        }
    }
}

function Invoke-Remediation {
    $cli = Find-ArdentisCli
    if ($null -eq $cli) {
        Write-Output '未找到 ardentis-cli.exe：本机未安装 Ardentis，或安装已损坏。'
        exit 1
    }
    try {
        $process = Start-ArdentisCli $cli 'remediate-all'
    } catch {
        Write-Output ('无法运行 ardentis-cli.exe: ' + $_.Exception.Message)
        exit 1
    }
    $last = ''
    try {
        $summaryTask = $process.StandardOutput.ReadToEndAsync()
        # Progress as it happens, for whoever runs this by hand.
        while ($null -ne ($line = $process.StandardError.ReadLine())) {
            if ($line.Trim() -ne '') {
                Write-Output $line
                $last = $line
            }
        }
        $summary = $summaryTask.Result
        $process.WaitForExit()
        $status = $process.ExitCode
    } finally {
        $process.Dispose()
    }
    Write-Lines $summary
    if ($status -eq 0) {
        exit 0
    }
    if ($status -eq 1 -and $last -ne '') {
        # The summary says what is left; the line that says why goes last, where Intune shows it.
        Write-Output $last
    } elseif ($status -ne 3) {
        Write-Output ('ardentis-cli.exe remediate-all 以退出码 ' + $status + ' 结束。')
    }
    exit 1
}

if ($MyInvocation.InvocationName -ne '.') {
    Invoke-Remediation
}
