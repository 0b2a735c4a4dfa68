// Under the sanitizers: compact chat's test opens the program's window in this process, and
// what the system libraries under it keep until the process ends (font configuration caches,
// JavaScriptCore's process-wide tables, the session bus connection) is not ours, as for the
// window tests' own run (tests/fixtures/window-leaks.supp). LeakSanitizer reads this at start.
extern "C" const char* __lsan_default_suppressions();

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libdbus-1.so\n";
}
