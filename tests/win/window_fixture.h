// A running main window on the test's thread, over a throwaway registry, with
// every message box read and dismissed as a user would.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "message_boxes.h"
#include "platform/application.h"
#include "scratch_registry.h"
#include "tests/expected_texts.h"
#include "ui/unit1.h"

namespace sorvane::testing {

class WindowTest : public ::testing::Test {
 protected:
  // Stores `mask` (if any) as the machine's value, then starts the window the
  // way the program does, over the given registry calls.
  void Start(std::optional<DWORD> mask = std::nullopt,
             const platform::RegistryCalls& calls = platform::SystemRegistryCalls()) {
    if (mask) registry.SetPolicyDword(HKEY_LOCAL_MACHINE, *mask);
    application.Initialize();
    application.SetMainFormOnTaskBar(true);
    application.SetTitle(expected::title);
    application.CreateForm(form, calls);
    form->Show();
    Pump();
  }

  void Pump() { application.ProcessMessages(); }

  // A user's click: the control's own window gets the mouse.
  void Click(platform::TWinControl& control) {
    ::SendMessageW(control.Handle(), BM_CLICK, 0, 0);
    Pump();
  }

  // A key pressed and released on the focused control, through the queue.
  void Key(WPARAM key) {
    const HWND focus = ::GetFocus();
    ::PostMessageW(focus, WM_KEYDOWN, key, 1);
    ::PostMessageW(focus, WM_KEYUP, key, static_cast<LPARAM>(0xC0000001U));
    Pump();
  }

  // '1' per checked box, CheckBox1 first.
  std::string Boxes() const {
    std::string shown;
    for (platform::TCheckBox* box : {&form->CheckBox1, &form->CheckBox2, &form->CheckBox3, &form->CheckBox4,
                                     &form->CheckBox5, &form->CheckBox6, &form->CheckBox7}) {
      shown.push_back(box->Checked() ? '1' : '0');
    }
    return shown;
  }

  std::optional<DWORD> Stored(HKEY root) const {
    const auto value = registry.PolicyValue(root);
    if (!value || value->type != REG_DWORD || value->data.size() != sizeof(DWORD)) return std::nullopt;
    return *reinterpret_cast<const DWORD*>(value->data.data());
  }

  ScratchRegistry registry;
  platform::TApplication application;
  MessageBoxWatcher boxes;
  ui::TForm1* form = nullptr;
};

}  // namespace sorvane::testing
