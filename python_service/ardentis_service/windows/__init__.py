"""The real endpoint on Windows: the driver and the parts it works through, one job a module.

Hands on the names the rest of the service and its tests use, so that an importer names the
package rather than the module inside it that holds the name today.
"""

from .download import SystemDownload
from .endpoint import (
    ADMIN_REQUIRED, MESSAGE_FIREWALL_UNCHANGED, MESSAGE_PORTS_UNCHANGED, WindowsEndpoint,
)
from .firewall import FirewallProfile, FirewallReading, FirewallRule
from .folders import check_evidence_folder, prepare_evidence_folder
from .installer import CREATE_SUSPENDED, start_installer
from .installs import INSTALL_LIMIT_SECONDS, UNINSTALL_KEY, UNINSTALL_LOCATIONS
from .powershell import (
    MODULES_VARIABLE, READ_SECONDS, PowerShell, PowerShellError, powershell_environment,
    session_line, wrap_script,
)
from .registry import HKCU, HKLM, VIEW_32, VIEW_64, WindowsRegistry
from .remote import (
    EDITION_KEY, LISTENER_WAIT_SECONDS, MESSAGE_MOVE_RECOVERED, MESSAGE_REMOTE_NOT_APPLICABLE,
    MOVE_MARKER, RDP_ALLOW_RULE, RDP_ALLOW_UDP_RULE, RDP_KEY, REMOTE_NO_HOST, REMOTE_NO_SERVICE,
    REMOTE_OFF, REMOTE_OFF_BY_POLICY, TS_KEY, TS_POLICY_KEY,
)
from .scripts import (
    AUTHENTICODE_SCRIPT, DOWNLOAD_SCRIPT, ENABLE_FIREWALL_SCRIPT, ENSURE_RULES_SCRIPT,
    READ_LISTENER_SCRIPT, READ_MACHINE_SCRIPT, RESTART_RDP_SCRIPT, SCRIPTS, UNDO_PROFILES_SCRIPT,
    UNDO_READ_SCRIPT, UNDO_REMOVE_RULES_SCRIPT,
)
from .signatures import AuthenticodeCheck, Signature, simple_name
from .system import SystemFolders
