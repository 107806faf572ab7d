// Interrupt lines. A line's handler is installed by the board driver; these
// calls mask and unmask the line. Disables nest: the line is delivered again
// only when every disable has been matched by an enable, and an interrupt
// raised while masked is delivered at that enable.
#pragma once

#include "platform/module_api/types.h"

enum irqreturn_t : int { IRQ_NONE = 0, IRQ_HANDLED = 1 };
using irq_handler_t = irqreturn_t (*)(int irq, void* dev_id);

extern "C" {
// Masks the line and waits until a handler running on another processor ends.
void disable_irq(unsigned int irq);
// Masks the line without waiting.
void disable_irq_nosync(unsigned int irq);
void enable_irq(unsigned int irq);
}
