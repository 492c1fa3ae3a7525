@echo off
rem Sorvane's test kit: every end-to-end scenario and every Windows test
rem program, run against Sorvane.exe on this Windows. README.txt says how.
rem   run.cmd [--program PATH\Sorvane.exe] [--report FOLDER] [--only SCENARIO]...
rem           [--start-up-rounds N]
rem   run.cmd --restore     puts the saved policy back after a run that crashed
rem The driver does the work, and first refuses to run unless elevated.
rem
rem Any folder name works ("Sorvane kit (1)", "R&D", "a^b!", letters outside
rem ASCII, a drive root): no variable is expanded inside a block in
rem parentheses, where a ")" in a path would end the block; delayed
rem expansion is off whatever the registry says, so a "!" stays a "!"; and
rem a path is only ever expanded inside quotes, where "&" and "^" are plain
rem characters (tests/kit/cmd-blocks.py in the source checks the first).
setlocal EnableExtensions DisableDelayedExpansion
rem The kit's folder with its trailing backslash, which %~dp0 always has
rem (at a drive root it is all there is: "X:\"). The driver is given it
rem with a "." after it: a backslash right before the closing quote would
rem escape the quote (Microsoft, "Parsing C++ command-line arguments"), and
rem "X:" alone would name the current folder of drive X: (Microsoft,
rem "Naming Files, Paths, and Namespaces").
set "kit=%~dp0"
rem arch.cmd is called by a relative name from the kit's folder: "call"
rem doubles every caret in its line, quoted ones too, so a path with "^"
rem would not be found (the answers to "How does the Windows Command
rem Interpreter (CMD.EXE) parse scripts?", stackoverflow.com/questions/4094699).
set "arch=missing"
pushd "%kit%"
call .\arch.cmd
popd
set "driver=%kit%driver\%arch%\sorvane_driver.exe"
if not exist "%driver%" goto incomplete
"%driver%" kit "%kit%." %*
exit /b %errorlevel%

:incomplete
echo This kit is incomplete: there is no "%driver%".
exit /b 2
