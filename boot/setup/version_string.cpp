// The text naming the build; loaders find it through version_string_offset.
extern "C" const char setup_version_string[] = BOOT_VERSION_TEXT;
