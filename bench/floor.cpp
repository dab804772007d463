// SPDX-License-Identifier: GPL-2.0-or-later
// The cost of starting a process: built like the check, does nothing.
int main() { return 0; }
