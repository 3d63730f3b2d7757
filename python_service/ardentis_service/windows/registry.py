"""The registry, read and written with an explicit 64- or 32-bit view where it matters."""

from __future__ import annotations

from typing import Any, List, Optional

HKLM = "HKLM"
HKCU = "HKCU"
VIEW_64 = "64"
VIEW_32 = "32"


class WindowsRegistry:
    """Registry access with an explicit 64- or 32-bit view where it matters."""

    def __init__(self, winreg_module: Any = None) -> None:
        if winreg_module is None:
            import winreg as winreg_module
        self._winreg = winreg_module

    def _root(self, hive: str) -> Any:
        return {HKLM: self._winreg.HKEY_LOCAL_MACHINE, HKCU: self._winreg.HKEY_CURRENT_USER}[hive]

    def _view(self, view: Optional[str]) -> int:
        if view == VIEW_64:
            return self._winreg.KEY_WOW64_64KEY
        if view == VIEW_32:
            return self._winreg.KEY_WOW64_32KEY
        return 0

    def read_value(self, hive: str, path: str, name: str, view: Optional[str] = None) -> Any:
        """The value's data, or None when the key or the value does not exist."""
        access = self._winreg.KEY_READ | self._view(view)
        try:
            with self._winreg.OpenKey(self._root(hive), path, 0, access) as key:
                return self._winreg.QueryValueEx(key, name)[0]
        except FileNotFoundError:
            return None

    def set_dword(self, hive: str, path: str, name: str, value: int) -> None:
        access = self._winreg.KEY_SET_VALUE | self._view(VIEW_64)
        with self._winreg.OpenKey(self._root(hive), path, 0, access) as key:
            self._winreg.SetValueEx(key, name, 0, self._winreg.REG_DWORD, value)

    def subkey_values(
        self, hive: str, path: str, name: str, view: Optional[str] = None
    ) -> List[Any]:
        """The named value of every direct subkey that has it."""
        access = self._winreg.KEY_READ | self._view(view)
        found: List[Any] = []
        try:
            parent = self._winreg.OpenKey(self._root(hive), path, 0, access)
        except FileNotFoundError:
            return found
        with parent:
            index = 0
            while True:
                try:
                    child_name = self._winreg.EnumKey(parent, index)
                except OSError:
                    break  # no more subkeys
                index += 1
                try:
                    with self._winreg.OpenKey(parent, child_name, 0, access) as child:
                        found.append(self._winreg.QueryValueEx(child, name)[0])
                except OSError:
                    continue  # no such value, or a key we may not read
        return found
