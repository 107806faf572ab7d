// The setup program's half of the early serial console: "earlyprintk" and
// "console" from the command line choose and program a UART, which the
// setup's console then copies every character to.
#pragma once

// Programs the UART the options ask for and records it in setup_serial_base.
// A command line the setup cannot read (at or above 1 MiB) asks for nothing;
// the boot stub reads it later.
void early_console_parse();
