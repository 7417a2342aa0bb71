// A shared library that exports nothing: not a plugin.

int plug_noexports_marker() { return 1; }
