"""Where the tests find a real PowerShell (7, `pwsh`): on PATH, or where tools/setup.sh puts it
as a dotnet global tool. Shared by the driver's script tests and the deployment scripts' tests."""

from __future__ import annotations

import os
import shutil
from typing import Optional


def find_pwsh() -> Optional[str]:
    found = shutil.which("pwsh")
    if found:
        return found
    tool = os.path.join(os.path.expanduser("~"), ".dotnet", "tools", "pwsh")
    return tool if os.access(tool, os.X_OK) else None


PWSH = find_pwsh()
SKIP_REASON = (
    "pwsh not found: install it with "
    "`dotnet tool install --global PowerShell --version 7.6.9` (tools/setup.sh does)"
)
