/* SPDX-License-Identifier: MIT */
// An errno slot between guard bytes, handed to the routine through the
// counting double: a test sees the slot, the bytes around it, and the calls.
#ifndef TESTS_SUPPORT_GUARDED_SLOT_H
#define TESTS_SUPPORT_GUARDED_SLOT_H

#include <array>
#include <cstddef>
#include <cstring>

#include "tests/support/edge_cases.h"
#include "tests/support/errno_double.h"

class GuardedSlot {
public:
    static constexpr unsigned char kGuard = 0xA5;
    static constexpr std::size_t kGuardBytes = 16;

    // The whole region as bytes: guard, the four slot bytes, guard.
    using Image = std::array<unsigned char, 2 * kGuardBytes + sizeof(int)>;

    GuardedSlot() noexcept {
        layout_.before.fill(kGuard);
        layout_.after.fill(kGuard);
        layout_.slot = routine::kUntouched;
        errno_double::redirect(&layout_.slot);
    }
    GuardedSlot(const GuardedSlot&) = delete;
    GuardedSlot& operator=(const GuardedSlot&) = delete;

    int value() const noexcept { return layout_.slot; }
    long accessor_calls() const noexcept { return errno_double::calls(); }

    bool guards_intact() const noexcept {
        const Image bytes = image();
        for (std::size_t i = 0; i < kGuardBytes; ++i) {
            if (bytes[i] != kGuard || bytes[kGuardBytes + sizeof(int) + i] != kGuard) return false;
        }
        return true;
    }

    Image image() const noexcept {
        Image bytes;
        std::memcpy(bytes.data(), &layout_, sizeof layout_);
        return bytes;
    }

private:
    struct Layout {
        std::array<unsigned char, kGuardBytes> before;
        int slot;
        std::array<unsigned char, kGuardBytes> after;
    };
    static_assert(offsetof(Layout, slot) == kGuardBytes && sizeof(Layout) == sizeof(Image),
                  "the slot sits between the guards with no padding");
    Layout layout_;
};

#endif
