Host.Echo "waiting for a Quit that never comes"
