// The text naming the build; loaders find it through version_string_offset.
// Its own section keeps it in the link, which drops unreferenced data.
extern "C" __attribute__((section(".rodata.version"))) const char setup_version_string[] = BOOT_VERSION_TEXT;
