# The canvas widgets need a QApplication: the shared GUI test main makes one.
tarvik_gui_test_program(${_exe})
