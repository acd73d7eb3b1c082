' An error in a Sub an event calls ends the script with its line.
T.Start 3, 10

Sub T_Tick(number, text)
  Host.Echo "tick", number
  number = number / 0
End Sub
