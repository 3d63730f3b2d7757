# From here to the script's own function: the part both Intune scripts share, written once
# in packaging/windows/intune/Shared.ps1 and put into each by the build, since Intune takes
# every script as one file of its own.
$ErrorActionPreference = 'Stop'
Set-StrictMode -Version 3.0

# Where the MSI installed the tool: the folder it records in the registry, else Ardentis under
# the 64-bit Program Files; never from the current directory, PATH or environment variables,
# which are not the administrators' to set. In full language the registry's 64-bit view is
# opened directly, which Intune's default 32-bit PowerShell would otherwise not see. In
# Constrained Language Mode (App Control or AppLocker) only the registry provider is left,
# which sees its own process's view: ProgramW6432Dir names the 64-bit Program Files in both.
function Read-MachineValue([string]$Path, [string]$Name) {
    if ($ExecutionContext.SessionState.LanguageMode -ne 'FullLanguage') {
        $item = Get-ItemProperty -LiteralPath ('Registry::HKEY_LOCAL_MACHINE\' + $Path) -Name $Name -ErrorAction SilentlyContinue
        if ($null -eq $item) {
            return $null
        }
        return $item.$Name
    }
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
    foreach ($name in @('ProgramW6432Dir', 'ProgramFilesDir')) {
        $programFiles = Read-MachineValue 'SOFTWARE\Microsoft\Windows\CurrentVersion' $name
        if ($programFiles -is [string] -and $programFiles -ne '') {
            $folders += (Join-Path $programFiles 'Ardentis')
            break
        }
    }
    foreach ($folder in $folders) {
        if (-not (Split-Path -Path $folder -IsAbsolute)) {
            continue
        }
        $cli = Join-Path $folder 'ardentis-cli.exe'
        if (Test-Path -LiteralPath $cli -PathType Leaf) {
            return $cli
        }
    }
    return $null
}

function Get-MissingToolText {
    $text = '未找到 ardentis-cli.exe：本机未安装 Ardentis，或安装已损坏。'
    $mode = [string]$ExecutionContext.SessionState.LanguageMode
    if ($mode -ne 'FullLanguage' -and [string]$env:PROCESSOR_ARCHITEW6432 -ne '') {
        $text += '（32 位 PowerShell 在 ' + $mode + ' 语言模式下读不到 64 位注册表中记录的安装目录：' +
            '请在 Intune 中将“在 64 位 PowerShell 中运行脚本”设为“是”。）'
    }
    return $text
}

# What a script that failed itself says (its name, e.g. '检测脚本'), with the language mode it
# ran in, which is where a locked-down endpoint usually differs.
function Get-ScriptFaultText([string]$Script, $Fault) {
    return $Script + '出错（PowerShell 语言模式: ' + [string]$ExecutionContext.SessionState.LanguageMode +
        '）: ' + $Fault.Exception.Message
}

# Started by its full path, in its own folder, with nothing on its standard input and both of
# its streams taken into files read as UTF-8 (what the tool writes): cmdlets only, which every
# language mode allows. Its standard error is taken in too: a remediation script that writes
# to standard error counts as failed in Intune, whatever its exit code. Only the tool itself is
# waited for, not whatever it may leave running.
# A file's text; empty, not null, when the file is.
function Read-Text([string]$Path) {
    $text = Get-Content -LiteralPath $Path -Raw -Encoding UTF8
    if ($null -eq $text) {
        return ''
    }
    return [string]$text
}

function Invoke-ArdentisCli([string]$Cli, [string]$Command) {
    $nothing = New-TemporaryFile
    $output = New-TemporaryFile
    $errors = New-TemporaryFile
    try {
        $options = @{
            FilePath = $Cli; ArgumentList = $Command; WorkingDirectory = (Split-Path -Parent $Cli)
            NoNewWindow = $true; PassThru = $true; RedirectStandardInput = $nothing.FullName
            RedirectStandardOutput = $output.FullName; RedirectStandardError = $errors.FullName
        }
        $process = Start-Process @options
        # Taking the handle now keeps the exit code readable once the process has ended.
        $null = $process.Handle
        Wait-Process -InputObject $process
        return @{
            status = $process.ExitCode
            output = Read-Text $output.FullName
            errors = Read-Text $errors.FullName
        }
    } finally {
        Remove-Item -LiteralPath $nothing.FullName, $output.FullName, $errors.FullName -Force -ErrorAction SilentlyContinue
    }
}

function Write-Lines([string]$Text) {
    foreach ($line in ($Text -split "`r?`n")) {
        if ($line.Trim() -ne '') {
            Write-Output $line
        }
    }
}

# The last line of the output is what Intune shows for the device, read in the console's code
# page (437 or 1252 on an English system). Where that cannot hold Chinese, each character
# outside ASCII is written as \uXXXX: the summary stays the same JSON, a reason stays readable
# once decoded.
function Write-LastLine([string]$Text) {
    $codePage = 0
    try {
        $codePage = [Console]::OutputEncoding.CodePage
    } catch {
        $codePage = 0
    }
    if (@(65001, 936, 54936) -contains $codePage) {
        Write-Output $Text
        return
    }
    $parts = foreach ($part in ($Text -split '([^\x00-\x7e])')) {
        if ($part.Length -eq 1 -and [int][char]$part -gt 126) {
            '\u{0:x4}' -f [int][char]$part
        } else {
            $part
        }
    }
    Write-Output (-join $parts)
}

# Every line but the last as it is, the last one by Write-LastLine.
function Write-Report([string[]]$Lines) {
    $shown = @(foreach ($line in $Lines) { foreach ($part in ($line -split "`r?`n")) { if ($part.Trim() -ne '') { $part } } })
    for ($i = 0; $i -lt $shown.Count; $i++) {
        if ($i -eq $shown.Count - 1) {
            Write-LastLine $shown[$i]
        } else {
            Write-Output $shown[$i]
        }
    }
}
