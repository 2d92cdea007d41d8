; Every sentence setup and the uninstaller have for the person in front of them goes through Say:
; a line in the window's details, and in a silent run also a line of %TEMP%\KovraPrintAgent-Setup.log
; and of the standard output (or of the console the program was started from), where a deployer's
; script finds it. The log holds the sentences of the last silent run only.

Var SayLog      ; the log file's handle, or 0
Var SayOut      ; the standard output's handle, or 0
Var SayConsole  ; 1 when SayOut is a console, which takes UTF-16; files and pipes get UTF-8

!macro Say TEXT
  Push "${TEXT}"
  Call Say
!macroend

; Ends the run with a sentence (in a message box unless silent) and exit status 2; nothing more is
; done.
!macro Fail TEXT
  !insertmacro Say "${TEXT}"
  MessageBox MB_OK|MB_ICONSTOP "${TEXT}" /SD IDOK
  SetErrorLevel 2
  Abort
!macroend

; For a silent run: opens the log and finds the standard output.
Function SayOpen
  Push $0
  Push $1
  StrCpy $SayLog 0
  StrCpy $SayOut 0
  StrCpy $SayConsole 0
  ClearErrors
  FileOpen $0 "$TEMP\${SETUP_LOG}" w
  ${IfNot} ${Errors}
    StrCpy $SayLog $0
    ; The byte order mark lets Notepad and PowerShell read the non-English letters of a path.
    FileWriteByte $SayLog 0xEF
    FileWriteByte $SayLog 0xBB
    FileWriteByte $SayLog 0xBF
  ${EndIf}
  ; Setup is a windowed program: it has a standard output only when its starter redirected one, and
  ; a console only when it borrows the one of the command prompt that started it.
  System::Call 'kernel32::GetStdHandle(i -11) p .r0'
  System::Call 'kernel32::GetFileType(p r0) i .r1'
  ${If} $1 == 0
    System::Call 'kernel32::AttachConsole(i -1) i .r1'
    StrCpy $0 0
    ${If} $1 != 0
      System::Call 'kernel32::CreateFileW(w "CONOUT$$", i 0x40000000, i 3, p 0, i 3, i 0, p 0) p .r0'
      ${If} $0 == -1
        StrCpy $0 0
      ${EndIf}
    ${EndIf}
  ${EndIf}
  StrCpy $SayOut $0
  ${If} $SayOut != 0
    System::Call 'kernel32::GetConsoleMode(p $SayOut, *i .r1) i .r1'
    ${If} $1 != 0
      StrCpy $SayConsole 1
    ${EndIf}
  ${EndIf}
  Pop $1
  Pop $0
FunctionEnd

; Writes the text on the top of the stack to the handle below it, as UTF-8.
Function WriteUtf8
  Exch $1
  Exch
  Exch $0
  Push $2
  Push $3
  System::Call 'kernel32::WideCharToMultiByte(i 65001, i 0, w r1, i -1, p 0, i 0, p 0, p 0) i .r2'
  ${If} $2 > 1
    System::Alloc $2
    Pop $3
    System::Call 'kernel32::WideCharToMultiByte(i 65001, i 0, w r1, i -1, p r3, i r2, p 0, p 0) i .r2'
    IntOp $2 $2 - 1
    System::Call 'kernel32::WriteFile(p r0, p r3, i r2, *i .r2, p 0)'
    System::Free $3
  ${EndIf}
  Pop $3
  Pop $2
  Pop $0
  Pop $1
FunctionEnd

Function Say
  Exch $0
  Push $1
  DetailPrint "$0"
  ${If} $SayLog != 0
    Push $SayLog
    Push "$0$\r$\n"
    Call WriteUtf8
  ${EndIf}
  ${If} $SayOut != 0
    ${If} $SayConsole == 1
      StrCpy $0 "$0$\r$\n"
      StrLen $1 $0
      System::Call 'kernel32::WriteConsoleW(p $SayOut, w r0, i r1, *i .r1, p 0)'
    ${Else}
      Push $SayOut
      Push "$0$\r$\n"
      Call WriteUtf8
    ${EndIf}
  ${EndIf}
  Pop $1
  Pop $0
FunctionEnd
