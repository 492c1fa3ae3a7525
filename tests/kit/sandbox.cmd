@echo off
rem Runs Sorvane's test kit in Windows Sandbox, a throwaway Windows that
rem leaves this machine untouched (Windows 10 and 11 Pro, Enterprise and
rem Education, with the optional feature "Windows Sandbox" turned on).
rem It writes sorvane-kit.wsb beside itself and opens it: this folder is
rem mapped in read-only, the folder sandbox-report beside it writable, and
rem networking is off. Inside, the logon command copies the kit to a folder
rem of its own (the mapped one is read-only) and runs it; the
rem report, and what the console showed, come back in sandbox-report.
rem The driver writes the .wsb file, as UTF-8 with every path escaped for
rem XML (tests/e2e/driver/sandbox_document.cpp in the source), which echo
rem cannot do for a folder named with "&", "^" or letters outside ASCII.
rem   sandbox.cmd           writes the .wsb file and opens it
rem   sandbox.cmd --write   only writes it
rem Written as run.cmd is, for any folder name (its comments say how).
setlocal EnableExtensions DisableDelayedExpansion
if /i "%~1"=="--inside" goto inside
set "kit=%~dp0"
set "arch=missing"
pushd "%kit%"
call .\arch.cmd
popd
set "driver=%kit%driver\%arch%\sorvane_driver.exe"
if not exist "%driver%" goto incomplete
"%driver%" sandbox-file "%kit%." "%kit%sorvane-kit.wsb"
if errorlevel 1 exit /b 1
if /i "%~1"=="--write" exit /b 0
echo Opening it in Windows Sandbox.
start "" "%kit%sorvane-kit.wsb"
exit /b %errorlevel%

:incomplete
echo This kit is incomplete: there is no "%driver%".
exit /b 2

rem Inside the Sandbox, where the .wsb file mapped the kit and the report
rem folder to these fixed paths. exit-code.txt is written last: when it is
rem missing, the run inside never finished.
:inside
xcopy /e /i /q /y C:\SorvaneKit C:\SorvaneKitRun >nul
if errorlevel 1 exit /b 1
call C:\SorvaneKitRun\run.cmd --report C:\SorvaneReport %2 %3 %4 %5 %6 %7 %8 %9 > C:\SorvaneReport\console.txt 2>&1
echo %errorlevel% > C:\SorvaneReport\exit-code.txt
start notepad C:\SorvaneReport\summary.txt
exit /b 0
