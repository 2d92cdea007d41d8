; The uninstaller, uninstall.exe in the program folder, which setup builds from this script and
; which the Apps & features record names (/S silent, /removesettings to remove this computer's
; settings as well).
;
; It is a program of its own rather than NSIS's built-in uninstaller: that one copies itself to the
; temp folder, starts the copy and returns at once, so a deployer's script that waits for it goes on
; (to run setup, say) while the copy is still at work, sees no exit status of the removal, and the
; copy, which cannot delete its own file, is left in the temp folder. This one does the work itself
; and returns when the removal is done, with exit status 0 (removed) or 2 (nothing removed, with the
; sentence why). A running program's file cannot be deleted, but it can be moved: its own file goes
; out of the program folder when it is done, and a waiting command deletes it once it has ended.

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
!insertmacro Required OUTFILE

!addincludedir "${__FILEDIR__}"
!include "names.nsh"
!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"

Name "${PRODUCT}"
Caption "${PRODUCT} Uninstall"
OutFile "${OUTFILE}"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${FILE_VERSION}"
VIFileVersion "${FILE_VERSION}"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "FileDescription" "${PRODUCT} ${VERSION} Uninstall"
VIAddVersionKey "LegalCopyright" "${PUBLISHER}"

; The uninstaller's own file once it has been moved out of the way, and the folder to remove with it.
Var Leftover
Var LeftoverDir

!define MUI_PAGE_HEADER_TEXT "Uninstalling ${PRODUCT}"
!define MUI_PAGE_HEADER_SUBTEXT "Please wait while ${PRODUCT} is removed from this computer."
!define MUI_INSTFILESPAGE_FINISHHEADER_TEXT "Uninstallation Complete"
!define MUI_INSTFILESPAGE_FINISHHEADER_SUBTEXT "${PRODUCT} was removed from this computer."
!define MUI_INSTFILESPAGE_ABORTHEADER_TEXT "Uninstallation Aborted"
!define MUI_INSTFILESPAGE_ABORTHEADER_SUBTEXT "${PRODUCT} was not removed."
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

!include "say.nsh"
!include "command_line.nsh"
!include "agent_process.nsh"

Function .onInit
  SetShellVarContext current
  ; The installation is the folder this program is in.
  StrCpy $INSTDIR $EXEDIR
  ${If} ${Silent}
    Call SayOpen
  ${EndIf}
  ; Only the options count here; a /D= means nothing to the uninstaller.
  Call ReadCommandLine
  ${IfNot} ${Silent}
    MessageBox MB_YESNO|MB_ICONQUESTION "Remove ${PRODUCT} from this computer?" IDYES remove
    ; Cancelled, as NSIS reports it.
    SetErrorLevel 1
    Abort
    remove:
  ${EndIf}
FunctionEnd

; Removes the log of setup's sentences: an uninstall leaves nothing behind in the temp folder.
Function SayForget
  ${If} $SayLog != 0
    FileClose $SayLog
    StrCpy $SayLog 0
  ${EndIf}
  Delete "$TEMP\${SETUP_LOG}"
FunctionEnd

; NSIS keeps its own program file open for reading, without leave for anyone to move it, for as
; long as it runs. By the end of the removal every plugin is unpacked and nothing more is read from
; it, so that handle goes: found among this process's handles as the one open on this very file
; (same volume, same file index), whatever the path it was opened by.
Function ReleaseOwnFile
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  StrCpy $3 ""
  ; FILE_READ_ATTRIBUTES, which no sharing rule refuses.
  System::Call 'kernel32::CreateFileW(w "$EXEPATH", i 0x80, i 7, p 0, i 3, i 0, p 0) p .r0'
  ${If} $0 != -1
    Push $0
    Call FileIdentity
    Pop $3
    System::Call 'kernel32::CloseHandle(p r0)'
  ${EndIf}
  ${If} $3 != ""
    StrCpy $0 4
    ${Do}
      ; Disk files only: asking a pipe about itself can wait forever.
      System::Call 'kernel32::GetFileType(p r0) i .r1'
      ${If} $1 == 1
        Push $0
        Call FileIdentity
        Pop $4
        ${If} $4 == $3
          System::Call 'kernel32::CloseHandle(p r0)'
        ${EndIf}
      ${EndIf}
      IntOp $0 $0 + 4
    ${LoopUntil} $0 > 8192
  ${EndIf}
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; The file a handle is open on, as its volume and its index on the volume; "" when not known.
Function FileIdentity
  Exch $0
  Push $1
  Push $2
  Push $3
  System::Alloc 52
  Pop $1
  System::Call 'kernel32::GetFileInformationByHandle(p r0, p r1) i .r2'
  StrCpy $0 ""
  ${If} $2 != 0
    ; dwVolumeSerialNumber, nFileIndexHigh and nFileIndexLow of BY_HANDLE_FILE_INFORMATION
    IntPtrOp $2 $1 + 28
    System::Call '*$2(i .r3)'
    StrCpy $0 $3
    IntPtrOp $2 $1 + 44
    System::Call '*$2(i .r3)'
    StrCpy $0 "$0:$3"
    IntPtrOp $2 $1 + 48
    System::Call '*$2(i .r3)'
    StrCpy $0 "$0:$3"
  ${EndIf}
  System::Free $1
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; Moves this program's file out of the program folder, so that the folder can go now: to a folder
; of its own in the temp folder, else (the temp folder on another drive) beside the program folder,
; else within it under a name no later installation uses.
Function MoveSelfAway
  Push $0
  Push $1
  Call ReleaseOwnFile
  System::Call 'kernel32::GetCurrentProcessId() i .r0'
  StrCpy $1 "$TEMP\${PRODUCT} uninstall $0"
  ; The folder the waiting command removes after the file; never one that may hold anything else.
  StrCpy $LeftoverDir "$INSTDIR"
  ClearErrors
  CreateDirectory "$1"
  Rename "$EXEPATH" "$1\${UNINSTALLER}"
  ${IfNot} ${Errors}
    StrCpy $Leftover "$1\${UNINSTALLER}"
    StrCpy $LeftoverDir "$1"
  ${Else}
    RMDir "$1"
    ClearErrors
    Rename "$EXEPATH" "$INSTDIR.uninstall-$0.tmp"
    ${IfNot} ${Errors}
      StrCpy $Leftover "$INSTDIR.uninstall-$0.tmp"
    ${Else}
      ClearErrors
      Rename "$EXEPATH" "$INSTDIR\.uninstall-$0.tmp"
      ${IfNot} ${Errors}
        StrCpy $Leftover "$INSTDIR\.uninstall-$0.tmp"
      ${Else}
        StrCpy $Leftover "$EXEPATH"
      ${EndIf}
    ${EndIf}
  ${EndIf}
  Pop $1
  Pop $0
FunctionEnd

Section "Remove"
  SetShellVarContext current

  ; A copy of the uninstaller elsewhere must not take the record, the shortcuts and the autostart
  ; value away from the installation they belong to.
  ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 != ""
  ${AndIf} $0 != $INSTDIR
    !insertmacro Fail "${PRODUCT} is installed in $0, not in $INSTDIR, so nothing was removed. Uninstall it in Apps & features."
  ${EndIf}

  StrCpy $AgentStopped ""
  ${If} ${FileExists} "$INSTDIR\${EXE_NAME}"
    !insertmacro StopAgent "$INSTDIR\${EXE_NAME}"
    ${If} $AgentStopped == ""
    ${AndIf} $StopError != ""
      !insertmacro Fail "${PRODUCT} is running and could not be stopped, so nothing was removed.$\r$\n$\r$\n$StopError"
    ${EndIf}
  ${EndIf}

  ; A silent uninstall keeps them unless told /removesettings: a deployer reinstalling a shop wants
  ; it paired again.
  StrCpy $2 "keep"
  ${If} $OptRemoveSettings == 1
    StrCpy $2 "remove"
  ${ElseIf} ${FileExists} "$INSTDIR\${SETTINGS_FILE}"
  ${AndIf} ${Cmd} `MessageBox MB_YESNO|MB_ICONQUESTION "Keep this computer's settings (the shop it is connected to, and its printers)?$\r$\n$\r$\nKeep them if you will install ${PRODUCT} again: it then connects to the shop without the Shop ID." /SD IDYES IDNO`
    StrCpy $2 "remove"
  ${EndIf}

  ; The program goes first: while something still runs it or holds it, nothing else is removed,
  ; and the agent that was stopped for it starts again.
  Delete "$INSTDIR\${EXE_NAME}"
  ${If} ${FileExists} "$INSTDIR\${EXE_NAME}"
    StrCpy $1 ""
    ${If} $AgentStopped != ""
      Call RestartAgent
      ${If} $R0 == 1
        StrCpy $1 " ${PRODUCT} was started again."
      ${Else}
        StrCpy $1 " ${PRODUCT} could not be started again: start it from its desktop icon."
      ${EndIf}
    ${EndIf}
    !insertmacro Fail "${EXE_NAME} in $INSTDIR is in use (by an agent started with another data folder, or by a program such as a virus scanner), so nothing was removed.$1 Quit that program, or restart the computer, and uninstall again."
  ${EndIf}
  Delete "$INSTDIR\${SUMATRA_NAME}"
  Delete "$INSTDIR\${LOCK_FILE}"
  Delete "$INSTDIR\.write-test"
  RMDir /r "$INSTDIR\${BROWSER_PROFILE}"
  RMDir /r "$INSTDIR\.setup"
  RMDir /r "$INSTDIR\.setup-old"
  ${If} $2 == "remove"
    Delete "$INSTDIR\${SETTINGS_FILE}"
    Delete "$INSTDIR\${JOURNAL_FILE}"
  ${EndIf}
  ; Why the day's orders failed: for the window of this installation only.
  Delete "$INSTDIR\${FAILURES_FILE}"
  ; The files the agent downloaded for orders it had in hand.
  RMDir /r "$TEMP\${AGENT_TEMP}"

  Delete "$DESKTOP\${SHORTCUT_NAME}"
  Delete "$SMPROGRAMS\${SHORTCUT_NAME}"
  DeleteRegValue HKCU "${RUN_KEY}" "${AUTOSTART_VALUE}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"

  Call MoveSelfAway
  RMDir "$INSTDIR"
  ${If} ${FileExists} "$INSTDIR\${SETTINGS_FILE}"
    !insertmacro Say "${PRODUCT} was removed. This computer's settings were kept in $INSTDIR for the next installation."
  ${Else}
    !insertmacro Say "${PRODUCT} was removed."
  ${EndIf}
  ; Nothing of the agent's stays in the temp folder, setup's sentences of earlier runs included.
  Call SayForget
SectionEnd

; The last thing before this program ends: a command that waits until it has ended, then deletes
; its file and the folder it was moved to; it tries again after longer and longer pauses while the
; file is still there (each "if exist" guards the rest of the line). The names reach it through its
; environment, not its command line, so no letter in them can change what the command does.
!define LEFTOVER_STEP 'del /f /q "%KPA_LEFTOVER%" 2>nul & rd "%KPA_LEFTOVER_DIR%" 2>nul'
Function .onInstSuccess
  ${If} $Leftover != ""
    System::Call 'kernel32::SetEnvironmentVariableW(w "KPA_LEFTOVER", w "$Leftover")'
    System::Call 'kernel32::SetEnvironmentVariableW(w "KPA_LEFTOVER_DIR", w "$LeftoverDir")'
    StrCpy $0 '/d /q /v:off /c ping -n 2 127.0.0.1 >nul & ${LEFTOVER_STEP}'
    StrCpy $0 '$0 & if exist "%KPA_LEFTOVER%" ping -n 3 127.0.0.1 >nul & ${LEFTOVER_STEP}'
    StrCpy $0 '$0 & if exist "%KPA_LEFTOVER%" ping -n 5 127.0.0.1 >nul & ${LEFTOVER_STEP}'
    StrCpy $0 '$0 & if exist "%KPA_LEFTOVER%" ping -n 11 127.0.0.1 >nul & ${LEFTOVER_STEP}'
    StrCpy $0 '$0 & if exist "%KPA_LEFTOVER%" ping -n 31 127.0.0.1 >nul & ${LEFTOVER_STEP}'
    !insertmacro StartProgram "$SYSDIR\cmd.exe" $0 "$TEMP" ${HIDDEN_CONSOLE}
  ${EndIf}
FunctionEnd
