Host.Echo "before"
Dim x
x = 1 / 0
Host.Echo "not reached"
Host.Quit 0
