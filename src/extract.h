// SPDX-License-Identifier: MIT
// Taking tapes apart: veltrop --extract TAPE..., every Spectrum file of
// each tape made into a +3 disk file beside it, the tapes left as they are.
#ifndef VELTROP_EXTRACT_H
#define VELTROP_EXTRACT_H

// The run for the n tapes at paths, n of one or more; progname is the
// program's name as messages show it. Returns the exit status, or exits.
int extract_main(int n, char **paths, const char *progname);

#endif
