' SPDX-License-Identifier: MIT
' Logs in to a POP3 server, counts the mailbox and retrieves one message: its header and the
' content type of each part. Run it with the script host, which creates the control as Mail
' and calls the Subs below for its events:
'   set MIRVO_PASSWORD=secret
'   mirvo-script --object Mail=Mirvo.Pop3Mail fetch.vbs SERVER PORT USER [NUMBER]
' NUMBER is the message to retrieve (default 1). The control belongs to this script's thread:
' its events arrive while the script host runs the thread's message loop, after the last
' line below has run.
Option Explicit

Dim wanted
If Host.ArgumentCount < 3 Then
  Host.Echo "usage: mirvo-script --object Mail=Mirvo.Pop3Mail fetch.vbs SERVER PORT USER [NUMBER]"
  Host.Quit 2
End If
wanted = 1
If Host.ArgumentCount > 3 Then wanted = CInt(Host.Argument(3))

Mail.PopServer = Host.Argument(0)
Mail.PopPort = CLng(Host.Argument(1))
Mail.User = Host.Argument(2)
Mail.Password = Host.Environment("MIRVO_PASSWORD")
Mail.PopConnect

Sub Mail_PopMessage(Msg, Number, Size)
  If Left(Msg, 9) = "Connected" Then
    Host.Echo "connected"
    Mail.Command 0                 ' STAT
  ElseIf Msg = "STAT" Then
    Host.Echo "messages:", Number, "octets:", Size
  End If
End Sub

Sub Mail_CommandComplete(TypeCommand, Outcome)
  If Outcome <> 0 Then
    Host.Echo "command", TypeCommand, "failed"
    Finish 1
  ElseIf TypeCommand = 0 Then
    Mail.Command 1, wanted         ' RETR
  ElseIf TypeCommand = 1 Then
    Host.Echo "retrieved", wanted
    Finish 0
  End If
End Sub

Sub Mail_MailMessageHeader(From, Sender, Dest, MailDate, Subject)
  Host.Echo "From:", From
  Host.Echo "Subject:", Subject
End Sub

Sub Mail_MailMessageBody(Content, Message, FileName, MailCounter)
  Host.Echo "part " & MailCounter & ":", Replace(Content, vbCrLf, "")
End Sub

Sub Mail_Error(ErrorStr)
  Host.Echo "error:", ErrorStr
  Finish 1
End Sub

Sub Finish(code)
  Mail.CloseConnection
  Host.Quit code
End Sub
