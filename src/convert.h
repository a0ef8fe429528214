// One conversion of one file, from the command line to the exit status.
#ifndef VELTROP_CONVERT_H
#define VELTROP_CONVERT_H

int convert_main(int argc, char **argv);

#endif
