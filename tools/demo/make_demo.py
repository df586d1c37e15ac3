import sys
print("no examples yet")
