"""The real endpoint on Windows: the driver and the parts it works through, one job a module.

Hands on the names the rest of the service and its tests use, so that an importer names the
package rather than the module inside it that holds the name today.
"""

from .download import DOWNLOAD_SCRIPT, SystemDownload
from .endpoint import (
    ADMIN_REQUIRED, EDITION_KEY, ENABLE_FIREWALL_SCRIPT, ENSURE_RULES_SCRIPT,
    INSTALL_LIMIT_SECONDS, LISTENER_WAIT_SECONDS, MESSAGE_FIREWALL_UNCHANGED,
    MESSAGE_MOVE_RECOVERED, MESSAGE_PORTS_UNCHANGED, MESSAGE_REMOTE_NOT_APPLICABLE, MOVE_MARKER,
    RDP_ALLOW_RULE, RDP_ALLOW_UDP_RULE, RDP_KEY, READ_LISTENER_SCRIPT, READ_MACHINE_SCRIPT,
    READ_SECONDS, REMOTE_NO_HOST, REMOTE_NO_SERVICE, REMOTE_OFF, REMOTE_OFF_BY_POLICY,
    RESTART_RDP_SCRIPT, SCRIPTS, TS_KEY, TS_POLICY_KEY, UNDO_PROFILES_SCRIPT, UNDO_READ_SCRIPT,
    UNDO_REMOVE_RULES_SCRIPT, UNINSTALL_KEY, UNINSTALL_LOCATIONS, FirewallProfile,
    FirewallReading, FirewallRule, WindowsEndpoint,
)
from .folders import check_evidence_folder, prepare_evidence_folder
from .installer import CREATE_SUSPENDED, start_installer
from .powershell import (
    MODULES_VARIABLE, PowerShell, PowerShellError, powershell_environment, session_line,
    wrap_script,
)
from .registry import HKCU, HKLM, VIEW_32, VIEW_64, WindowsRegistry
from .signatures import AUTHENTICODE_SCRIPT, AuthenticodeCheck, Signature, simple_name
from .system import SystemFolders
