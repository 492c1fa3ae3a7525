// What the user reads, and where the value lives, as the tests expect them:
// written here once for every test that looks at them (the GoogleTests
// under Wine and the end-to-end driver), and never taken from the program's
// own tables, so that a caption or text that drifts in the program fails.
#pragma once

#include <array>

namespace sorvane::expected {

inline constexpr wchar_t mainCaption[] = L"Sorvane/Autoplay";
// The application title, which every message box carries.
inline constexpr wchar_t title[] = L"Sorvane";
// The trailing and double blanks are the captions' own.
inline constexpr std::array<const wchar_t*, 7> boxCaptions{
    L"Disables AutoRun on drives of unknown type ", L"Disables AutoRun on removable drives (USB)",
    L"Disables AutoRun on fixed drives  (HDD)",     L"Disables AutoRun on network drives ",
    L"Disables AutoRun on CD-ROM drives (CD/DVD)",  L"Disables AutoRun on RAM disks ",
    L"Disables AutoRun on all kinds of drives "};
inline constexpr wchar_t applyCaption[] = L"Apply";
inline constexpr wchar_t defaultCaption[] = L"Default";
inline constexpr wchar_t closeCaption[] = L"Close";

inline constexpr wchar_t doneText[] = L"Done. You must restart your computer to apply these changes.";
inline constexpr wchar_t cantWriteText[] = L"Can't write to Windows Registry.";
// No full stop after the quote.
inline constexpr wchar_t invalidTypeText[] = L"Invalid data type for 'NoDriveTypeAutoRun'";
inline constexpr wchar_t failedGetText[] = L"Failed to get data for 'NoDriveTypeAutoRun'";
inline constexpr wchar_t failedSetText[] = L"Failed to set data for 'NoDriveTypeAutoRun'";

inline constexpr wchar_t policyKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer";
inline constexpr wchar_t policyValue[] = L"NoDriveTypeAutoRun";

}  // namespace sorvane::expected
