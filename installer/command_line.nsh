; The options of setup and the uninstaller, read from the process's own command line.
;
; NSIS itself knows /D=FOLDER only unquoted and last, and takes everything after it as the folder:
; "/D=C:\Shop Agent" in quotation marks, as every script writer writes a path with a blank, would
; go unseen and leave setup in its default folder, and /D=C:\Shop /nostart would name a folder
; "C:\Shop /nostart". So the folder is read here, in either form; a command line that names no
; folder in a way that can be read is refused rather than guessed at.

Var NamedFolder       ; the folder /D= names, or ""
Var CommandLineError  ; a sentence when the command line cannot be read, or ""
Var OptNoStart        ; 1 when /nostart was given
Var OptAllowDowngrade ; 1 when /allowdowngrade was given
Var OptRemoveSettings ; 1 when /removesettings was given

; One option (not a folder) given on the command line.
Function TakeOption
  Exch $0
  ${If} $0 == "/nostart"
    StrCpy $OptNoStart 1
  ${ElseIf} $0 == "/allowdowngrade"
    StrCpy $OptAllowDowngrade 1
  ${ElseIf} $0 == "/removesettings"
    StrCpy $OptRemoveSettings 1
  ${EndIf}
  Pop $0
FunctionEnd

; The folder of a /D= option as given: checks it and keeps it.
Function TakeFolder
  Exch $0
  Push $1
  Push $2
  Push $3
  ${If} $NamedFolder != ""
    StrCpy $CommandLineError "Setup was given two folders (/D=), so nothing was changed. Name one folder, and run setup again."
  ${EndIf}
  ; /D="C:\Shop Agent": the quotation marks are not part of the folder.
  StrCpy $1 $0 1
  StrCpy $2 $0 "" -1
  ${If} $1 == '"'
  ${AndIf} $2 == '"'
    StrCpy $0 $0 -1 1
  ${EndIf}
  ; A blank and a slash cannot be part of a folder's name: it is the next option, after a folder
  ; that should have been last or in quotation marks. Nor can a quotation mark.
  StrCpy $1 0
  ${Do}
    StrCpy $2 $0 2 $1
    StrCpy $3 $2 1
    ${If} $2 == " /"
    ${OrIf} $3 == '"'
      StrCpy $CommandLineError 'Setup was given /D=$0, which is no folder (another option follows it, or a quotation mark is out of place), so nothing was changed. Put /D= last, or write it in quotation marks ("/D=C:\Shop Agent"), and run setup again.'
      ${Break}
    ${EndIf}
    IntOp $1 $1 + 1
  ${LoopUntil} $2 == ""
  ; Blanks at the end are not part of it either.
  ${Do}
    StrCpy $1 $0 "" -1
    ${If} $1 != " "
      ${Break}
    ${EndIf}
    StrCpy $0 $0 -1
  ${Loop}
  ${If} $0 == ""
  ${AndIf} $CommandLineError == ""
    StrCpy $CommandLineError "Setup was given /D= without a folder, so nothing was changed. Name the folder after /D=, and run setup again."
  ${EndIf}
  StrCpy $NamedFolder $0
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; Reads the command line into the variables above.
Function ReadCommandLine
  Push $0 ; the command line
  Push $1 ; index
  Push $2 ; character
  Push $3 ; start of a word
  Push $4 ; the word
  StrCpy $NamedFolder ""
  StrCpy $CommandLineError ""
  StrCpy $OptNoStart 0
  StrCpy $OptAllowDowngrade 0
  StrCpy $OptRemoveSettings 0
  ; $CMDLINE ends before an unquoted /D=; the process's own command line still has it.
  System::Call 'kernel32::GetCommandLineW() t .r0'
  ; The program's own name first, in quotation marks or up to the first blank.
  StrCpy $1 0
  StrCpy $2 $0 1
  ${If} $2 == '"'
    ${Do}
      IntOp $1 $1 + 1
      StrCpy $2 $0 1 $1
      ${If} $2 == '"'
      ${OrIf} $2 == ""
        ${Break}
      ${EndIf}
    ${Loop}
    ${If} $2 == '"'
      IntOp $1 $1 + 1
    ${EndIf}
  ${Else}
    ${Do}
      StrCpy $2 $0 1 $1
      ${If} $2 == " "
      ${OrIf} $2 == ""
        ${Break}
      ${EndIf}
      IntOp $1 $1 + 1
    ${Loop}
  ${EndIf}
  ${Do}
    ; Blanks between words.
    ${Do}
      StrCpy $2 $0 1 $1
      ${If} $2 != " "
      ${AndIf} $2 != "$\t"
        ${Break}
      ${EndIf}
      IntOp $1 $1 + 1
    ${Loop}
    ${If} $2 == ""
      ${Break}
    ${EndIf}
    ${If} $2 == '"'
      ; A word in quotation marks, up to the closing one.
      IntOp $1 $1 + 1
      StrCpy $3 $1
      ${Do}
        StrCpy $2 $0 1 $1
        ${If} $2 == '"'
        ${OrIf} $2 == ""
          ${Break}
        ${EndIf}
        IntOp $1 $1 + 1
      ${Loop}
      IntOp $4 $1 - $3
      StrCpy $4 $0 $4 $3
      StrCpy $3 $4 3
      ${If} $2 == ""
      ${AndIf} $3 == "/D="
        StrCpy $CommandLineError 'Setup was given "$4 without its closing quotation mark, so nothing was changed. Write the folder as "/D=C:\Shop Agent", and run setup again.'
        ${Break}
      ${EndIf}
      IntOp $1 $1 + 1
      ${If} $3 == "/D="
        StrCpy $4 $4 "" 3
        Push $4
        Call TakeFolder
      ${Else}
        Push $4
        Call TakeOption
      ${EndIf}
    ${Else}
      StrCpy $3 $0 3 $1
      ${If} $3 == "/D="
        ; Unquoted, NSIS's way: the rest of the line is the folder.
        IntOp $1 $1 + 3
        StrCpy $4 $0 "" $1
        Push $4
        Call TakeFolder
        ${Break}
      ${EndIf}
      StrCpy $3 $1
      ${Do}
        StrCpy $2 $0 1 $1
        ${If} $2 == " "
        ${OrIf} $2 == "$\t"
        ${OrIf} $2 == ""
          ${Break}
        ${EndIf}
        IntOp $1 $1 + 1
      ${Loop}
      IntOp $4 $1 - $3
      StrCpy $4 $0 $4 $3
      Push $4
      Call TakeOption
    ${EndIf}
  ${Loop}
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd
