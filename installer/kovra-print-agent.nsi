; The per-user Windows installer of the agent: no administrator rights, one folder under
; %LOCALAPPDATA%\Programs, the agent's own two shortcuts, an entry in Apps & features, and silent
; use (/S, /D=FOLDER, /nostart) for deployers.
;
; makensis -DVERSION=5.2 -DFILE_VERSION=5.2.0.0 -DAGENT_EXE=KovraPrintAgent.exe
;          -DOUTFILE=KovraPrintAgent-Setup-5.2.exe [-DSUMATRA_EXE=SumatraPDF-3.6.1-64.exe]
;          kovra-print-agent.nsi
;
; An upgrade or an uninstall first stops the running agent with -quit, so it ends the way its own
; Quit ends it. Every step that can fail comes before the step that changes the installation, or is
; undone, so a failure leaves the installation that was there (or none), never half of one.

Unicode true
Target amd64-unicode
RequestExecutionLevel user
ManifestDPIAware true
SetCompressor /SOLID lzma

!macro Required NAME
  !ifndef ${NAME}
    !error "${NAME} must be given: -D${NAME}=... on the makensis command line"
  !endif
!macroend
!insertmacro Required VERSION
!insertmacro Required FILE_VERSION
!insertmacro Required AGENT_EXE
!insertmacro Required OUTFILE

!addincludedir "${__FILEDIR__}"
!include "names.nsh"
!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
; An upgrade goes where the last installation went.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${FILE_VERSION}"
VIFileVersion "${FILE_VERSION}"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "FileDescription" "${PRODUCT} ${VERSION} Setup"
VIAddVersionKey "LegalCopyright" "${PUBLISHER}"

Var FinishText

!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_TEXT "$FinishText"
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE_NAME}"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT} now"
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

!include "stop_agent.nsh"
!include "swap_files.nsh"

; Ends setup with a message (shown unless silent) and exit status 2; nothing more is done.
!macro Fail TEXT
  DetailPrint "${TEXT}"
  MessageBox MB_OK|MB_ICONSTOP "${TEXT}" /SD IDOK
  SetErrorLevel 2
  Abort
!macroend

Section "Install"
  SetShellVarContext current

  ; Setup takes the default folder in place of a /D= folder it finds unusable (one below a file, or
  ; on a drive that is not there); a deployer who named a folder gets that one or none.
  ; ($CMDLINE ends before /D=; the process's own command line still has it.)
  System::Call "kernel32::GetCommandLineW() t .r1"
  ${GetOptionsS} $1 "/D=" $0
  StrCpy $1 $0 1 -1
  ${If} $1 == "\"
    StrCpy $0 $0 -1
  ${EndIf}
  ${If} $0 != ""
  ${AndIf} $0 != $INSTDIR
    !insertmacro Fail "Setup cannot install into $0, so nothing was installed. Choose a folder of your own, such as $LOCALAPPDATA\Programs\${PRODUCT}, and run setup again."
  ${EndIf}

  ; A folder this user can write to, tried with a file before anything else happens.
  ClearErrors
  CreateDirectory "$INSTDIR"
  FileOpen $0 "$INSTDIR\.setup-write-test" w
  ${If} ${Errors}
    RMDir "$INSTDIR"
    !insertmacro Fail "Setup cannot write to $INSTDIR, so nothing was installed. Choose a folder of your own, such as $LOCALAPPDATA\Programs\${PRODUCT}, and run setup again."
  ${EndIf}
  FileClose $0
  Delete "$INSTDIR\.setup-write-test"

  ; Leftovers of an update that could not finish tidying up: a program still runs from them.
  RMDir /r "$INSTDIR\.setup"
  RMDir /r "$INSTDIR\.setup-old"
  ${If} ${FileExists} "$INSTDIR\.setup\*.*"
  ${OrIf} ${FileExists} "$INSTDIR\.setup-old\*.*"
    !insertmacro Fail "A program from an earlier update of ${PRODUCT} still runs from $INSTDIR, so nothing was changed. Restart the computer and run setup again."
  ${EndIf}

  ; The new files go beside the old ones first; a full disk stops setup here.
  ClearErrors
  SetOutPath "$INSTDIR\.setup"
  File "/oname=${EXE_NAME}" "${AGENT_EXE}"
  !ifdef SUMATRA_EXE
    File "/oname=${SUMATRA_NAME}" "${SUMATRA_EXE}"
  !endif
  WriteUninstaller "$INSTDIR\.setup\${UNINSTALLER}"
  ${If} ${Errors}
    SetOutPath "$INSTDIR"
    RMDir /r "$INSTDIR\.setup"
    RMDir "$INSTDIR"
    !insertmacro Fail "Setup could not write its files to $INSTDIR (is the disk full?), so nothing was changed."
  ${EndIf}

  ; The running agent ends, through the new program: it knows -quit, whatever the old one knew.
  !insertmacro StopAgent "$INSTDIR\.setup\${EXE_NAME}" $0 $1
  ${If} $0 != 0
    SetOutPath "$INSTDIR"
    RMDir /r "$INSTDIR\.setup"
    RMDir "$INSTDIR"
    !insertmacro Fail "${PRODUCT} is running and could not be stopped, so nothing was changed.$\r$\n$\r$\n$1"
  ${EndIf}

  ; Old files aside, new ones in; after a failure the old ones go back.
  SetOutPath "$INSTDIR"
  CreateDirectory "$INSTDIR\.setup-old"
  StrCpy $SwapFailed ""
  !insertmacro SwapIn "${EXE_NAME}"
  !ifdef SUMATRA_EXE
    !insertmacro SwapIn "${SUMATRA_NAME}"
  !endif
  !insertmacro SwapIn "${UNINSTALLER}"
  ${If} $SwapFailed != ""
    !insertmacro SwapBack "${EXE_NAME}"
    !ifdef SUMATRA_EXE
      !insertmacro SwapBack "${SUMATRA_NAME}"
    !endif
    !insertmacro SwapBack "${UNINSTALLER}"
    RMDir /r "$INSTDIR\.setup"
    RMDir /r "$INSTDIR\.setup-old"
    RMDir "$INSTDIR"
    !insertmacro Fail "Setup could not replace $SwapFailed in $INSTDIR (it is in use), so the installation was left as it was. Restart the computer and run setup again."
  ${EndIf}
  RMDir /r "$INSTDIR\.setup"
  ; A file that is still in use stays behind until the next update.
  RMDir /r "$INSTDIR\.setup-old"

  ; The agent's own shortcuts: same names, target, folder, icon and description as it makes them.
  CreateShortcut "$DESKTOP\${SHORTCUT_NAME}" "$INSTDIR\${EXE_NAME}" "" "$INSTDIR\${EXE_NAME}" 0 SW_SHOWNORMAL "" "${SHORTCUT_DESCRIPTION}"
  CreateShortcut "$SMPROGRAMS\${SHORTCUT_NAME}" "$INSTDIR\${EXE_NAME}" "" "$INSTDIR\${EXE_NAME}" 0 SW_SHOWNORMAL "" "${SHORTCUT_DESCRIPTION}"

  ; Autostart stays as the shop keeper chose it in the agent; when on, it starts this program.
  ReadRegStr $0 HKCU "${RUN_KEY}" "${AUTOSTART_VALUE}"
  ${If} $0 != ""
    WriteRegStr HKCU "${RUN_KEY}" "${AUTOSTART_VALUE}" '"$INSTDIR\${EXE_NAME}" --background'
  ${EndIf}

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE_NAME},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ; The program files only, in KB: the settings and the window's browser profile are not setup's.
  ${GetSize} "$INSTDIR" "/M=*.exe /S=0K /G=0" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0

  StrCpy $FinishText "${PRODUCT} ${VERSION} is installed in $INSTDIR."
  ${IfNot} ${FileExists} "$INSTDIR\${SUMATRA_NAME}"
    StrCpy $FinishText "$FinishText$\r$\n$\r$\nIt prints through SumatraPDF, which this setup does not include: put ${SUMATRA_NAME} (the 64-bit SumatraPDF 3.6.1) into that folder, beside ${EXE_NAME}."
    DetailPrint "${SUMATRA_NAME} is missing: put it into $INSTDIR."
  ${EndIf}

  ; Interactive setup starts the agent from its finish page; silent setup here, without a window
  ; over the shop keeper's work, unless told /nostart.
  ${If} ${Silent}
    ${GetParameters} $0
    ClearErrors
    ${GetOptions} $0 "/nostart" $1
    ${If} ${Errors}
      Exec '"$INSTDIR\${EXE_NAME}" --background'
    ${EndIf}
  ${EndIf}
SectionEnd

Section "Uninstall"
  SetShellVarContext current

  ${If} ${FileExists} "$INSTDIR\${EXE_NAME}"
    !insertmacro StopAgent "$INSTDIR\${EXE_NAME}" $0 $1
    ${If} $0 != 0
      !insertmacro Fail "${PRODUCT} is running and could not be stopped, so nothing was removed.$\r$\n$\r$\n$1"
    ${EndIf}
  ${EndIf}

  ; A silent uninstall keeps them: a deployer reinstalling a shop wants it paired again.
  StrCpy $2 "keep"
  ${If} ${FileExists} "$INSTDIR\${SETTINGS_FILE}"
  ${AndIf} ${Cmd} `MessageBox MB_YESNO|MB_ICONQUESTION "Keep this computer's settings (the shop it is connected to, and its printers)?$\r$\n$\r$\nKeep them if you will install ${PRODUCT} again: it then connects to the shop without the Shop ID." /SD IDYES IDNO`
    StrCpy $2 "remove"
  ${EndIf}

  ; The program goes first: while something still runs it, nothing else is removed.
  Delete "$INSTDIR\${EXE_NAME}"
  ${If} ${FileExists} "$INSTDIR\${EXE_NAME}"
    !insertmacro Fail "${PRODUCT} still runs from $INSTDIR (perhaps started with another data folder), so nothing was removed. Quit it from its window's menu and uninstall again."
  ${EndIf}
  Delete "$INSTDIR\${SUMATRA_NAME}"
  Delete "$INSTDIR\${UNINSTALLER}"
  Delete "$INSTDIR\${LOCK_FILE}"
  Delete "$INSTDIR\.write-test"
  RMDir /r "$INSTDIR\${BROWSER_PROFILE}"
  RMDir /r "$INSTDIR\.setup"
  RMDir /r "$INSTDIR\.setup-old"
  ${If} $2 == "remove"
    Delete "$INSTDIR\${SETTINGS_FILE}"
    Delete "$INSTDIR\${JOURNAL_FILE}"
  ${EndIf}
  RMDir "$INSTDIR"

  Delete "$DESKTOP\${SHORTCUT_NAME}"
  Delete "$SMPROGRAMS\${SHORTCUT_NAME}"
  DeleteRegValue HKCU "${RUN_KEY}" "${AUTOSTART_VALUE}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
