#!/usr/bin/python3
"""Starts Orca from its own main(), with Orca's own arguments.

/usr/bin/orca refuses to start while another Orca of the same user runs (another test, a
desktop's own), and writes its debug file in blocks, which a test reading it as Orca speaks
cannot wait for. This runs the same main() with neither: the debug file is written a line at a
time."""

import builtins
import importlib.machinery
import importlib.util
import sys

loader = importlib.machinery.SourceFileLoader("orca_command", "/usr/bin/orca")
found = importlib.util.spec_from_loader("orca_command", loader)
command = importlib.util.module_from_spec(found)
loader.exec_module(command)
command.otherOrcas = lambda: []
# main() opens the debug file and nothing else
command.open = lambda name, mode="r": builtins.open(name, mode, buffering=1, encoding="utf-8")
sys.argv[0] = "orca"
sys.exit(command.main())
