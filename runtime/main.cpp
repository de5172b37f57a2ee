// Entry point of tarko-server. The server manager arrives with the runtime
// subsystem; until then the program starts and exits cleanly.
int main() { return 0; }
