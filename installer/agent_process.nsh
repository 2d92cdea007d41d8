; The agent of the program folder while setup or the uninstaller works on it: found through its
; lock file, asked to quit with -quit (so it ends the way its own Quit ends it), ended for good when
; it does not, and started again when nothing was changed after all.

Var LockPid
Var LockPort
Var AgentStopped  ; "" when no agent of the folder ran, "quit" or "ended" when it was stopped
Var StopError     ; why the agent could not be stopped, when it could not

; The whole number after KEY in the one-line JSON object TEXT, or "".
Function JsonNumber
  Exch $1 ; key
  Exch
  Exch $0 ; text
  Push $2 ; index
  Push $3
  Push $4
  Push $5 ; the number
  Push $6
  StrLen $4 $1
  StrCpy $2 0
  StrCpy $5 ""
  ${Do}
    StrCpy $3 $0 $4 $2
    ${If} $3 S== $1
      IntOp $2 $2 + $4
      ${Do}
        StrCpy $3 $0 1 $2
        ; A digit is the one character that reads back as itself as a number.
        IntOp $6 $3 + 0
        ${If} $3 == ""
        ${OrIf} $6 != $3
          ${Break}
        ${EndIf}
        StrCpy $5 "$5$3"
        IntOp $2 $2 + 1
      ${Loop}
      ${Break}
    ${EndIf}
    ${If} $3 == ""
      ${Break}
    ${EndIf}
    IntOp $2 $2 + 1
  ${Loop}
  StrCpy $0 $5
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Exch
  Pop $1
  Exch $0
FunctionEnd

; $LockPid and $LockPort from the lock file of $INSTDIR; "" when there is none to read.
Function ReadLock
  Push $0
  Push $1
  StrCpy $LockPid ""
  StrCpy $LockPort ""
  ClearErrors
  FileOpen $0 "$INSTDIR\${LOCK_FILE}" r
  ${IfNot} ${Errors}
    FileRead $0 $1
    FileClose $0
    Push $1
    Push '"pid":'
    Call JsonNumber
    Pop $LockPid
    Push $1
    Push '"port":'
    Call JsonNumber
    Pop $LockPort
  ${EndIf}
  Pop $1
  Pop $0
FunctionEnd

; $R0: a handle of the process of $LockPid (to end it and wait for it) when that is the running agent
; that wrote the lock, else 0. Windows gives a process id to a new process once the old one has
; ended, so after a crash the id alone may name another program: the process must run the agent's
; program and have started before the lock was written (with two seconds to spare for a file system
; that keeps times in steps of two seconds).
Function OpenAgent
  Push $0
  Push $1
  Push $2
  Push $3
  StrCpy $R0 0
  ${If} $LockPid != ""
  ${AndIf} $LockPid != 0
    ; PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE
    System::Call 'kernel32::OpenProcess(i 0x101001, i 0, i $LockPid) p .r0'
    ${If} $0 != 0
      System::Call 'kernel32::WaitForSingleObject(p r0, i 0) i .r1'
      System::Call 'kernel32::QueryFullProcessImageNameW(p r0, i 0, w .r2, *i ${NSIS_MAX_STRLEN}) i .r3'
      ${GetFileName} $2 $2
      ; WAIT_TIMEOUT: it still runs.
      ${If} $1 == 258
      ${AndIf} $3 != 0
      ${AndIf} $2 == "${EXE_NAME}"
        System::Call 'kernel32::GetProcessTimes(p r0, *l .r1, *l .r2, *l .r2, *l .r2) i .r3'
        System::Call 'kernel32::CreateFileW(w "$INSTDIR\${LOCK_FILE}", i 0x80, i 7, p 0, i 3, i 0, p 0) p .r2'
        ${If} $3 != 0
        ${AndIf} $2 != -1
          System::Call 'kernel32::GetFileTime(p r2, p 0, p 0, *l .r3)'
          System::Call 'kernel32::CloseHandle(p r2)'
          System::Int64Op $3 + 20000000
          Pop $3
          System::Int64Op $1 > $3
          Pop $3
          ${If} $3 == 0
            StrCpy $R0 $0
          ${EndIf}
        ${ElseIf} $2 != -1
          System::Call 'kernel32::CloseHandle(p r2)'
        ${EndIf}
      ${EndIf}
      ${If} $R0 == 0
        System::Call 'kernel32::CloseHandle(p r0)'
      ${EndIf}
    ${EndIf}
  ${EndIf}
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; StopAgent PROGRAM: stops the agent of $INSTDIR through "PROGRAM -quit -data-dir $INSTDIR" and
; waits (bounded) until its process has ended. Sets $AgentStopped; when it is "" and $StopError is
; not, the agent could not be stopped and still runs.
!macro StopAgent PROGRAM
  Push "${PROGRAM}"
  Call StopAgent
!macroend

Function StopAgent
  Exch $0 ; the program
  Push $1
  Push $2
  Push $R0
  StrCpy $AgentStopped ""
  StrCpy $StopError ""
  Call ReadLock
  Call OpenAgent
  !insertmacro Say "Stopping ${PRODUCT} if it runs"
  nsExec::ExecToStack '"$0" -quit -data-dir "$INSTDIR"'
  Pop $1
  Pop $2
  ; Its sentence without the line end.
  ${Do}
    StrCpy $0 $2 "" -1
    ${If} $0 != "$\n"
    ${AndIf} $0 != "$\r"
      ${Break}
    ${EndIf}
    StrCpy $2 $2 -1
  ${Loop}
  ${If} $1 == "error"
    StrCpy $StopError "${EXE_NAME} could not be started to stop it."
  ${ElseIf} $1 == 0
    ${If} $R0 != 0
      StrCpy $AgentStopped "quit"
    ${EndIf}
  ${Else}
    ; It did not quit when asked: it is frozen, or busy past every limit. The request it was sent
    ; stays with it and could take effect at any later moment, after setup has gone on or given up,
    ; and leave the shop without an agent; ended now, it is over. The orders in its hands stay
    ; listed in its folder, and its next start reports them.
    ${If} $R0 == 0
      ; It may have started after the lock was read.
      Call ReadLock
      Call OpenAgent
    ${EndIf}
    ${If} $R0 != 0
      System::Call 'kernel32::TerminateProcess(p R0, i 1) i .r1'
      System::Call 'kernel32::WaitForSingleObject(p R0, i ${END_WAIT_MS}) i .r1'
      ${If} $1 == 0
        StrCpy $AgentStopped "ended"
        Delete "$INSTDIR\${LOCK_FILE}"
        !insertmacro Say "${PRODUCT} (process $LockPid) did not quit when asked, so it was ended."
      ${EndIf}
    ${EndIf}
    ${If} $AgentStopped == ""
      StrCpy $StopError $2
    ${EndIf}
  ${EndIf}
  ${If} $R0 != 0
    System::Call 'kernel32::CloseHandle(p R0)'
  ${EndIf}
  Pop $R0
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; StartProgram PROGRAM ARGUMENTS FOLDER FLAGS: starts PROGRAM detached, as the desktop icon starts
; a program: with none of this process's handles (its standard output among them), with the
; standard error mode, in a process group of its own, and out of a job that the deployment tool
; running setup may end with setup, where the job allows that. $R0 is 1 when it started.
!macro StartProgram PROGRAM ARGUMENTS FOLDER FLAGS
  Push "${PROGRAM}"
  Push "${ARGUMENTS}"
  Push "${FOLDER}"
  Push "${FLAGS}"
  Call StartProgram
!macroend
; DETACHED_PROCESS: no console, for the windowed agent.
!define DETACHED 0x8
; CREATE_NO_WINDOW: a console that is never shown, for a console program and those it starts.
!define HIDDEN_CONSOLE 0x08000000

Function StartProgram
  Exch $3 ; flags
  Exch
  Exch $2 ; folder
  Exch 2
  Exch $1 ; arguments
  Exch 3
  Exch $0 ; program
  Push $4 ; STARTUPINFOW
  Push $5 ; PROCESS_INFORMATION
  Push $6
  Push $7
  System::Alloc 104
  Pop $4
  System::Call '*$4(i 104)'
  ; dwFlags: STARTF_USESTDHANDLES, and the three handles stay empty.
  IntPtrOp $6 $4 + 60
  System::Call '*$6(i 0x100)'
  System::Alloc 24
  Pop $5
  ; CREATE_NEW_PROCESS_GROUP | CREATE_DEFAULT_ERROR_MODE, and CREATE_BREAKAWAY_FROM_JOB first.
  IntOp $3 $3 | 0x04000200
  IntOp $6 $3 | 0x01000000
  StrCpy $7 '"$0" $1'
  System::Call 'kernel32::CreateProcessW(w r0, w r7, p 0, p 0, i 0, i r6, p 0, w r2, p r4, p r5) i .r6'
  ${If} $6 == 0
    StrCpy $7 '"$0" $1'
    System::Call 'kernel32::CreateProcessW(w r0, w r7, p 0, p 0, i 0, i r3, p 0, w r2, p r4, p r5) i .r6'
  ${EndIf}
  StrCpy $R0 0
  ${If} $6 != 0
    StrCpy $R0 1
    System::Call '*$5(p .r6, p .r7)'
    System::Call 'kernel32::CloseHandle(p r6)'
    System::Call 'kernel32::CloseHandle(p r7)'
  ${EndIf}
  System::Free $4
  System::Free $5
  Pop $7
  Pop $6
  Pop $5
  Pop $4
  Pop $0
  Pop $3
  Pop $2
  Pop $1
FunctionEnd

; Starts the agent that was stopped again, when nothing was changed after all: as at login (in the
; background), in the same data folder and on the port it had. $R0 is 1 when it started.
Function RestartAgent
  Push $0
  StrCpy $R0 0
  ${If} $AgentStopped != ""
    StrCpy $0 '--background -data-dir "$INSTDIR"'
    ${If} $LockPort != ""
    ${AndIf} $LockPort != ${DEFAULT_PORT}
      StrCpy $0 "$0 -port $LockPort"
    ${EndIf}
    !insertmacro StartProgram "$INSTDIR\${EXE_NAME}" $0 "$INSTDIR" ${DETACHED}
  ${EndIf}
  Pop $0
FunctionEnd
