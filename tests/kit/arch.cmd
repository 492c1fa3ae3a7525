@echo off
rem Sets arch to the folder of the driver and test programs (driver\x64 or
rem driver\x86, tests\...) that this Windows runs; run.cmd and sandbox.cmd
rem call it, so that both pick the same one.
rem - ARM64: x86. Windows 11 on Arm emulates x86 and x64 programs, Windows
rem   10 on Arm x86 ones only (Microsoft, "How emulation works on Arm",
rem   learn.microsoft.com/windows/arm/apps-on-arm-x86-emulation): x86 runs
rem   on both.
rem - 32-bit x86 Windows: x86, the only code it runs.
rem - Otherwise (x64): x64.
rem PROCESSOR_ARCHITECTURE is the architecture of this cmd.exe; a 32-bit
rem cmd.exe on 64-bit Windows has the machine's in PROCESSOR_ARCHITEW6432
rem (Microsoft, "WOW64 Implementation Details", learn.microsoft.com/windows/
rem win32/winprog64/wow64-implementation-details).
rem No block in parentheses, no variable expanded inside one: cmd.exe reads
rem a whole block, with its variables expanded, before running any of it.
set "arch=x64"
if /i "%PROCESSOR_ARCHITECTURE%"=="ARM64" set "arch=x86"
if /i "%PROCESSOR_ARCHITEW6432%"=="ARM64" set "arch=x86"
if /i "%PROCESSOR_ARCHITECTURE%"=="x86" if not defined PROCESSOR_ARCHITEW6432 set "arch=x86"
