#include "ui/design.h"

#include <algorithm>
#include <cstdint>

namespace sorvane::ui {

int MulDivRound(int a, int b, int c) noexcept {
  const std::int64_t product = static_cast<std::int64_t>(a) * b;
  std::int64_t quotient = product / c;
  const std::int64_t remainder = product % c;
  const std::int64_t absRemainder = remainder < 0 ? -remainder : remainder;
  const std::int64_t absDivisor = c < 0 ? -static_cast<std::int64_t>(c) : c;
  if (2 * absRemainder >= absDivisor) quotient += ((product < 0) != (c < 0)) ? -1 : 1;
  return static_cast<int>(quotient);
}

int ScaledFontHeight(int dpi) noexcept { return MulDivRound(DesignFontHeight, dpi, DesignDpi); }

ScaledDesign ScaleDesign(int textHeight) noexcept {
  const auto scale = [textHeight](int length) { return MulDivRound(length, textHeight, DesignTextHeight); };
  ScaledDesign scaled;
  scaled.clientWidth = scale(DesignClientWidth);
  scaled.clientHeight = scale(DesignClientHeight);
  for (const ControlDesign& control : Design) {
    const DesignRect& b = control.bounds;
    scaled.bounds[control.id] = {scale(b.left), scale(b.top), scale(b.width), scale(b.height)};
  }
  return scaled;
}

namespace {
void AppendTabStops(ControlId parent, std::vector<ControlId>& sequence) {
  std::vector<const ControlDesign*> children;
  for (const ControlDesign& control : Design) {
    if (control.parent == parent && control.tabOrder != NoTabStop) children.push_back(&control);
  }
  std::stable_sort(children.begin(), children.end(),
                   [](const ControlDesign* a, const ControlDesign* b) { return a->tabOrder < b->tabOrder; });
  for (const ControlDesign* child : children) {
    // A page takes no focus itself; the keyboard goes straight to its contents.
    if (child->kind != ControlKind::TabSheet) sequence.push_back(child->id);
    AppendTabStops(child->id, sequence);
  }
}
}  // namespace

std::vector<ControlId> TabSequence() {
  std::vector<ControlId> sequence;
  AppendTabStops(FormId, sequence);
  return sequence;
}

}  // namespace sorvane::ui
