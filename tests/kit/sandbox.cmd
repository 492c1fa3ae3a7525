@echo off
rem Runs Sorvane's test kit in Windows Sandbox, a throwaway Windows that
rem leaves this machine untouched (Windows 10 and 11 Pro, Enterprise and
rem Education, with the optional feature "Windows Sandbox" turned on).
rem It writes sorvane-kit.wsb beside itself and opens it: this folder is
rem mapped in read-only, the folder sandbox-report beside it writable, and
rem networking is off. Inside, the logon command copies the kit to a folder
rem of its own (the run saves the policy beside run.cmd) and runs it; the
rem report, and what the console showed, come back in sandbox-report.
rem The elements are those of Microsoft's "Windows Sandbox configuration"
rem (learn.microsoft.com/windows/security/application-security/
rem application-isolation/windows-sandbox/windows-sandbox-configure-using-wsb-file).
rem   sandbox.cmd           writes the .wsb file and opens it
rem   sandbox.cmd --write   only writes it
setlocal
if /i "%~1"=="--inside" goto inside
set "kit=%~dp0"
set "kit=%kit:~0,-1%"
set "report=%kit%\sandbox-report"
set "wsb=%kit%\sorvane-kit.wsb"
rem A mapped host folder must exist before the sandbox starts.
if not exist "%report%" mkdir "%report%"
if not exist "%report%" exit /b 1
echo ^<Configuration^> > "%wsb%"
echo   ^<Networking^>Disable^</Networking^> >> "%wsb%"
echo   ^<MappedFolders^> >> "%wsb%"
echo     ^<MappedFolder^> >> "%wsb%"
echo       ^<HostFolder^>%kit%^</HostFolder^> >> "%wsb%"
echo       ^<SandboxFolder^>C:\SorvaneKit^</SandboxFolder^> >> "%wsb%"
echo       ^<ReadOnly^>true^</ReadOnly^> >> "%wsb%"
echo     ^</MappedFolder^> >> "%wsb%"
echo     ^<MappedFolder^> >> "%wsb%"
echo       ^<HostFolder^>%report%^</HostFolder^> >> "%wsb%"
echo       ^<SandboxFolder^>C:\SorvaneReport^</SandboxFolder^> >> "%wsb%"
echo       ^<ReadOnly^>false^</ReadOnly^> >> "%wsb%"
echo     ^</MappedFolder^> >> "%wsb%"
echo   ^</MappedFolders^> >> "%wsb%"
echo   ^<LogonCommand^> >> "%wsb%"
echo     ^<Command^>cmd.exe /c C:\SorvaneKit\sandbox.cmd --inside^</Command^> >> "%wsb%"
echo   ^</LogonCommand^> >> "%wsb%"
echo ^</Configuration^> >> "%wsb%"
if errorlevel 1 exit /b 1
if /i "%~1"=="--write" exit /b 0
echo Opening %wsb% in Windows Sandbox; the report will be in %report%
start "" "%wsb%"
exit /b %errorlevel%

:inside
xcopy /e /i /q /y C:\SorvaneKit C:\SorvaneKitRun >nul
if errorlevel 1 exit /b 1
call C:\SorvaneKitRun\run.cmd --report C:\SorvaneReport %2 %3 %4 %5 %6 %7 %8 %9 > C:\SorvaneReport\console.txt 2>&1
echo %errorlevel% > C:\SorvaneReport\exit-code.txt
start notepad C:\SorvaneReport\summary.txt
exit /b 0
