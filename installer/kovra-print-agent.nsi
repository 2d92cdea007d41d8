; The per-user Windows installer of the agent: no administrator rights, one folder under
; %LOCALAPPDATA%\Programs, the agent's own two shortcuts, an entry in Apps & features, and silent
; use (/S, /D=FOLDER, /nostart, /allowdowngrade) for deployers.
;
; makensis -DVERSION=5.2 -DFILE_VERSION=5.2.0.0 -DAGENT_EXE=KovraPrintAgent.exe
;          -DOUTFILE=KovraPrintAgent-Setup-5.2.exe [-DSUMATRA_EXE=SumatraPDF-3.6.1-64.exe]
;          [-DMAKENSIS=/usr/bin/makensis] kovra-print-agent.nsi
;
; An upgrade or an uninstall first stops the running agent with -quit, so it ends the way its own
; Quit ends it, and ends it for good when it does not quit. Every step that can fail comes before
; the step that changes the installation, or is undone, so a failure leaves the installation that
; was there (or none), never half of one, and an agent that was stopped for it runs again.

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

; The uninstaller is a program of its own (uninstall.nsi), built here with the same settings, by the
; makensis that MAKENSIS names (!makensis would look for itself through the shell's $_, which names
; whatever program the shell ran last).
!ifndef MAKENSIS
  !define MAKENSIS "makensis"
!endif
!tempfile REMOVER_EXE
!system '"${MAKENSIS}" -V2 -WX "-DVERSION=${VERSION}" "-DFILE_VERSION=${FILE_VERSION}" "-DOUTFILE=${REMOVER_EXE}" "${__FILEDIR__}/uninstall.nsi"' = 0

Var FinishText
Var DirectoryText
; Where the agent is installed, and its version; "" when it is not.
Var InstalledDir
Var InstalledVersion

!define MUI_ABORTWARNING
!define MUI_PAGE_CUSTOMFUNCTION_SHOW DirectoryShow
!define MUI_DIRECTORYPAGE_TEXT_TOP "$DirectoryText"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_TEXT "$FinishText"
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_FUNCTION StartFromFinishPage
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT} now"
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_LANGUAGE "English"

!include "say.nsh"
!include "command_line.nsh"
!include "version.nsh"
!include "agent_process.nsh"
!include "swap_files.nsh"

; The folder as Windows will use it: "..", "/" and a trailing "\" resolved. Refuses (in
; CommandLineError) a folder that is not a full path, which would depend on where setup was started.
Function FullFolder
  Exch $0
  Push $1
  Push $2
  StrCpy $1 $0 2 1
  StrCpy $2 $0 2
  ${If} $1 != ":\"
  ${AndIf} $1 != ":/"
  ${AndIf} $2 != "\\"
    StrCpy $CommandLineError "Setup was given /D=$0, which is not a full path such as C:\Shop Agent, so nothing was changed. Name the whole folder, and run setup again."
  ${Else}
    System::Call 'kernel32::GetFullPathNameW(w r0, i ${NSIS_MAX_STRLEN}, w .r1, p 0) i .r2'
    ${If} $2 > 0
    ${AndIf} $2 < ${NSIS_MAX_STRLEN}
      StrCpy $0 $1
    ${EndIf}
    ${Do}
      StrCpy $1 $0 "" -1
      StrCpy $2 $0 "" -2
      ${If} $1 != "\"
      ${OrIf} $2 == ":\"
        ${Break}
      ${EndIf}
      StrCpy $0 $0 -1
    ${Loop}
    StrCpy $1 $0 "" -2
    ${If} $1 == ":\"
      StrCpy $CommandLineError "Setup was given /D=$0, the top folder of a drive, so nothing was changed. Name a folder of its own, such as $0${PRODUCT}, and run setup again."
    ${EndIf}
  ${EndIf}
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

Function .onInit
  SetShellVarContext current
  ${If} ${Silent}
    Call SayOpen
  ${EndIf}
  Call ReadCommandLine
  ${If} $NamedFolder != ""
  ${AndIf} $CommandLineError == ""
    Push $NamedFolder
    Call FullFolder
    Pop $NamedFolder
  ${EndIf}
  ${If} $CommandLineError != ""
    !insertmacro Fail "$CommandLineError"
  ${EndIf}

  ; The settings live in the program folder, so an installation elsewhere would start unpaired and
  ; leave the paired one out of reach of Apps & features: an installed agent is updated where it is,
  ; also when only its settings are left there (a virus scanner may take the program away). A record
  ; whose folder holds neither is a leftover, and the folder is free to choose again.
  ReadRegStr $InstalledDir HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ReadRegStr $InstalledVersion HKCU "${UNINSTALL_KEY}" "DisplayVersion"
  ${If} $InstalledDir != ""
    ${IfNot} ${FileExists} "$InstalledDir\${EXE_NAME}"
    ${AndIfNot} ${FileExists} "$InstalledDir\${SETTINGS_FILE}"
      StrCpy $InstalledDir ""
    ${EndIf}
  ${EndIf}
  ${If} $InstalledDir != ""
    Push $CommandLineError
    Push $InstalledDir
    Call FullFolder
    Pop $InstalledDir
    Pop $CommandLineError
  ${EndIf}

  ${If} $InstalledDir == ""
    ${If} $NamedFolder != ""
      StrCpy $INSTDIR $NamedFolder
    ${EndIf}
    StrCpy $DirectoryText "Setup will install ${PRODUCT} in the following folder. To install it in another folder, click Browse and choose one. Click Install to start the installation."
    Return
  ${EndIf}
  ${If} $NamedFolder != ""
  ${AndIf} $NamedFolder != $InstalledDir
    !insertmacro Fail "${PRODUCT} is installed in $InstalledDir; uninstall it first, or run setup without /D=."
  ${EndIf}
  StrCpy $INSTDIR $InstalledDir
  StrCpy $DirectoryText "${PRODUCT} is installed in this folder and keeps this computer's settings here, so setup updates it here. To have it in another folder, uninstall it first. Click Install to start the installation."

  ; An older agent would read settings and a list of jobs in hand written by a newer one. The same
  ; version installs again, as a repair.
  !insertmacro CompareVersions "${VERSION}" "$InstalledVersion" $0
  ${If} $0 == -1
    ${If} $OptAllowDowngrade == 1
      !insertmacro Say "A newer version ($InstalledVersion) of ${PRODUCT} is installed; the older version ${VERSION} is installed over it, as /allowdowngrade asks."
    ${ElseIf} ${Silent}
      !insertmacro Fail "A newer version ($InstalledVersion) of ${PRODUCT} is installed, so nothing was changed. Run setup with /allowdowngrade to install the older version ${VERSION} over it."
    ${Else}
      MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 "A newer version ($InstalledVersion) of ${PRODUCT} is installed. Install the older version ${VERSION} over it?" IDYES downgrade
      SetErrorLevel 2
      Abort
      downgrade:
    ${EndIf}
  ${EndIf}
FunctionEnd

; An installed agent is updated in its folder: the page shows it, and it cannot be changed.
Function DirectoryShow
  ${If} $InstalledDir != ""
    FindWindow $0 "#32770" "" $HWNDPARENT
    GetDlgItem $1 $0 1019
    EnableWindow $1 0
    GetDlgItem $1 $0 1001
    EnableWindow $1 0
  ${EndIf}
FunctionEnd

Function .onVerifyInstDir
  ${If} $InstalledDir != ""
  ${AndIf} $INSTDIR != $InstalledDir
    Abort
  ${EndIf}
FunctionEnd

Function StartFromFinishPage
  !insertmacro StartProgram "$INSTDIR\${EXE_NAME}" "" "$INSTDIR" ${DETACHED}
FunctionEnd

Section "Install"
  SetShellVarContext current

  ; NSIS takes the default folder in place of a /D= folder it finds unusable (one below a file, or
  ; on a drive that is not there); a deployer who named a folder gets that one or none.
  ${If} $NamedFolder != ""
  ${AndIf} $NamedFolder != $INSTDIR
    !insertmacro Fail "Setup cannot install into $NamedFolder, so nothing was installed. Choose a folder of your own, such as $LOCALAPPDATA\Programs\${PRODUCT}, and run setup again."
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
  File "/oname=${UNINSTALLER}" "${REMOVER_EXE}"
  ${If} ${Errors}
    SetOutPath "$INSTDIR"
    RMDir /r "$INSTDIR\.setup"
    RMDir "$INSTDIR"
    !insertmacro Fail "Setup could not write its files to $INSTDIR (is the disk full?), so nothing was changed."
  ${EndIf}

  ; The running agent ends, through the new program: it knows -quit, whatever the old one knew.
  !insertmacro StopAgent "$INSTDIR\.setup\${EXE_NAME}"
  ${If} $AgentStopped == ""
  ${AndIf} $StopError != ""
    SetOutPath "$INSTDIR"
    RMDir /r "$INSTDIR\.setup"
    RMDir "$INSTDIR"
    !insertmacro Fail "${PRODUCT} is running and could not be stopped, so nothing was changed.$\r$\n$\r$\n$StopError"
  ${EndIf}
  ${If} $AgentStopped == "ended"
    !insertmacro Say "The orders it had in hand stay listed in $INSTDIR, and its next start reports them to the portal."
  ${EndIf}

  ; Old files aside, new ones in; after a failure the old ones go back, and the agent that was
  ; stopped for them starts again.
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
    StrCpy $1 ""
    ${If} $AgentStopped != ""
      Call RestartAgent
      ${If} $R0 == 1
        StrCpy $1 ", and ${PRODUCT} was started again"
      ${Else}
        StrCpy $1 ", but ${PRODUCT} could not be started again: start it from its desktop icon"
      ${EndIf}
    ${EndIf}
    !insertmacro Fail "Setup could not replace $SwapFailed in $INSTDIR (it is in use), so the installation was left as it was$1. Restart the computer and run setup again."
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
  !insertmacro Say "$FinishText"
  ${IfNot} ${FileExists} "$INSTDIR\${SUMATRA_NAME}"
    StrCpy $0 "It prints through SumatraPDF, which this setup does not include: put ${SUMATRA_NAME} (the 64-bit SumatraPDF 3.6.1) into that folder, beside ${EXE_NAME}."
    StrCpy $FinishText "$FinishText$\r$\n$\r$\n$0"
    !insertmacro Say "$0"
  ${EndIf}

  ; Interactive setup starts the agent from its finish page; silent setup here, without a window
  ; over the shop keeper's work, unless told /nostart.
  ${If} ${Silent}
  ${AndIf} $OptNoStart != 1
    !insertmacro StartProgram "$INSTDIR\${EXE_NAME}" "--background" "$INSTDIR" ${DETACHED}
    ${If} $R0 != 1
      !insertmacro Say "${PRODUCT} could not be started: start it from its desktop icon."
    ${EndIf}
  ${EndIf}
SectionEnd

!delfile "${REMOVER_EXE}"
