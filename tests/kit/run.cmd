@echo off
rem Sorvane's test kit: every end-to-end scenario and every Windows test
rem program, run against Sorvane.exe on this Windows. README.txt says how.
rem   run.cmd [--program PATH\Sorvane.exe] [--report FOLDER] [--only SCENARIO]...
rem   run.cmd --restore     puts the saved policy back after a run that crashed
rem The driver does the work, and first refuses to run unless elevated.
setlocal
set "kit=%~dp0"
set "kit=%kit:~0,-1%"
rem A 32-bit Windows runs the 32-bit driver; every other, the x64 one
rem (Windows on ARM runs x64 programs).
set "driver=%kit%\driver\x64\sorvane_driver.exe"
if /i "%PROCESSOR_ARCHITECTURE%"=="x86" if not defined PROCESSOR_ARCHITEW6432 set "driver=%kit%\driver\x86\sorvane_driver.exe"
if not exist "%driver%" (
  echo This kit is incomplete: there is no %driver%.
  exit /b 2
)
"%driver%" kit "%kit%" %*
exit /b %errorlevel%
