; The names the installer shares with the agent. The agent makes the same shortcuts and the same
; autostart value itself, so these must stay equal to its own (a unit test compares them).
!define PRODUCT "Kovra Print Agent"
!define PUBLISHER "Kovra"
!define EXE_NAME "KovraPrintAgent.exe"
!define SUMATRA_NAME "SumatraPDF-3.6.1-64.exe"
!define SHORTCUT_NAME "Kovra Print Agent.lnk"
!define SHORTCUT_DESCRIPTION "Kovra Print Agent - prints your shop's QR orders"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define AUTOSTART_VALUE "KovraPrintAgent"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\KovraPrintAgent"
!define UNINSTALLER "uninstall.exe"
; What the agent keeps in its data folder, which for an installed agent is the program folder.
!define SETTINGS_FILE ".printagent.dat"
!define JOURNAL_FILE "jobs-in-hand.json"
!define FAILURES_FILE "failures-today.json"
!define LOCK_FILE "agent.lock"
!define BROWSER_PROFILE "browser"
; The agent's own folder in the user's temp folder, for the files of the orders in its hands.
!define AGENT_TEMP "KovraPrintAgent"
; Where a silent setup or uninstall writes the sentences it would have shown, for deployers' scripts.
!define SETUP_LOG "KovraPrintAgent-Setup.log"
; The port the agent listens on unless told another.
!define DEFAULT_PORT 47631

; Limits, in milliseconds.
; An agent ended by setup (it did not quit when asked) has this long to be gone.
!define END_WAIT_MS 10000
