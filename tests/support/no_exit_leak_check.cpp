// Linked into the helper programs that tests kill from outside at a random moment: the kill may
// fall in the leak check of a sanitized build's exit, which, cut short, leaves a report of its own
// part-way. The code those helpers run is leak-checked in the test programs themselves.
extern "C" int __lsan_is_turned_off();
extern "C" int __lsan_is_turned_off() { return 1; }
