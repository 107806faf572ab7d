// The fatal error with a formatted message. It lives apart from the console
// because it needs the stub's formatter.
#include <stdarg.h>

#include "boot/core/console.h"
#include "boot/uefi/format.h"

char halt_message_buffer[HALT_MESSAGE_BUFFER_SIZE];

void halt_with_formatted_error(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int length = format_bounded(halt_message_buffer, sizeof(halt_message_buffer), format, args);
    va_end(args);
    // halt_with_error frames the message with blank lines itself. The
    // stored text may be shorter than the formatted length.
    if (length > 0 && u64(length) <= sizeof(halt_message_buffer) - 1 && halt_message_buffer[length - 1] == '\n') {
        halt_message_buffer[length - 1] = '\0';
    }
    halt_with_error(halt_message_buffer);
}
