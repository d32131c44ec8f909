// Placeholder until the simulated console lands.
int main() { return 1; }
