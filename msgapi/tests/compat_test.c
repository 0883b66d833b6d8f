/* A program in the style of the FidoNet tools written against the usual
 * MsgAPI header: byte/word/dword types, the bit-field date stamps, byte*
 * area names, strmerr() and MsgDeleteBase(). It must compile unchanged
 * against msgapi.h and run.
 *
 * The areas go into a new directory under $TMPDIR (or /tmp), removed again
 * through MsgDeleteBase. Exit 0 when every step worked; otherwise each
 * failed step is printed.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "msgapi.h"

/* Takes one letter through the whole life of an area, once for each of three base types: create,
   write, read back, count, close, delete. Every step reports through check, which adds to this
   counter and lets the run go on, and main turns the total into the exit code. All three areas
   share one scratch directory, whose final removal succeeds only if each deletion left nothing in
   it. */
static int failures = 0;

/* Prints msgapierr as it stands at that moment, so for a plain comparison the number may stem from
   an earlier call. */
static void check(int ok, const char *what)
{
    if (!ok) {
        printf("FAILED: %s (msgapierr %d: %s)\n", what, (int)msgapierr, strmerr(msgapierr));
        failures++;
    }
}

/* Any failure of stat counts as absent, not just a missing path. */
static int exists(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

/* Writes one letter and reads it back through the byte-typed calls. */
static void round_trip(const char *path, word type)
{
    struct _minf mi;
    HAREA area;
    HMSG msg;
    XMSG xmsg, back;
    byte name[256];
    byte text[] = "Hello, point.\r";
    byte ctrl[] = "\001MSGID: 2:240/100.7 12345678";
    byte got[64];
    byte gotctrl[64];
    dword len;
    sword rc;

    memset(&mi, 0, sizeof(mi));
    mi.req_version = 0;
    mi.def_zone = 2;
    check(MsgOpenApi(&mi) == 0, "MsgOpenApi");

    strcpy((char *)name, path);
    area = MsgOpenArea(name, MSGAREA_CRIFNEC, type);
    check(area != NULL, "MsgOpenArea with a byte* name");
    if (area == NULL)
        return;

    memset(&xmsg, 0, sizeof(xmsg));
    strcpy((char *)xmsg.from, "Sysop");
    strcpy((char *)xmsg.to, "Point");
    strcpy((char *)xmsg.subj, "compat");
    xmsg.attr = MSGPRIVATE | MSGLOCAL;
    xmsg.orig.zone = 2; xmsg.orig.net = 240; xmsg.orig.node = 100;
    /* orig.point is not set and stays 0 from the memset, which makes the sender a node and the
       recipient point 7 under it. */
    xmsg.dest.zone = 2; xmsg.dest.net = 240; xmsg.dest.node = 100; xmsg.dest.point = 7;
    xmsg.date_written.date.da = 15;
    xmsg.date_written.date.mo = 3;
    /* Years count from 1980, so 2024 is stored as 44. */
    xmsg.date_written.date.yr = 2024 - 1980;
    xmsg.date_written.time.hh = 13;
    xmsg.date_written.time.mm = 45;
    /* Seconds are kept in steps of two: 42 becomes 21. An odd second could not be read back
       exactly. */
    xmsg.date_written.time.ss = 42 / 2;
    xmsg.date_arrived = xmsg.date_written;

    /* Number 0 asks for a new message instead of replacing one. In this empty area it becomes
       number 1, which is opened for reading below. */
    msg = MsgOpenMsg(area, MOPEN_CREATE, 0L);
    check(msg != NULL, "MsgOpenMsg(MOPEN_CREATE)");
    if (msg != NULL) {
        /* The text length is given twice, for this part and for the total, because the whole text
           goes out in one call. It excludes the terminator (14 bytes), while the control length
           counts it. */
        rc = MsgWriteMsg(msg, 0, &xmsg, text, (dword)strlen((char *)text),
                         (dword)strlen((char *)text), (dword)strlen((char *)ctrl) + 1, ctrl);
        check(rc == 0, "MsgWriteMsg");
        check(MsgCloseMsg(msg) == 0, "MsgCloseMsg after writing");
    }

    msg = MsgOpenMsg(area, MOPEN_READ, 1L);
    check(msg != NULL, "MsgOpenMsg(MOPEN_READ)");
    if (msg != NULL) {
        /* With the buffer cleared and the read limited to one byte less than its size, got is sure
           to be terminated for strcmp. */
        memset(got, 0, sizeof(got));
        len = MsgReadMsg(msg, &back, 0L, sizeof(got) - 1, got, sizeof(gotctrl) - 1, gotctrl);
        check(len == strlen((char *)text), "MsgReadMsg length");
        check(strcmp((char *)got, (char *)text) == 0, "text read back");
        /* Searches for the line rather than comparing the whole buffer, so other control text
           around it does not matter. */
        check(strstr((char *)gotctrl, "MSGID: 2:240/100.7 12345678") != NULL, "control read back");
        check(back.date_written.date.da == 15 && back.date_written.date.mo == 3 &&
                  back.date_written.date.yr == 44,
              "date bit-fields read back");
        check(back.date_written.time.hh == 13 && back.date_written.time.mm == 45 &&
                  back.date_written.time.ss == 21,
              "time bit-fields read back");
        /* The letter was written with an empty __ftsc_date, so this text has to come from the
           stamp: 44 gives year 24 and 21 gives second 42. */
        check(strncmp(back.__ftsc_date, "15 Mar 24  13:45:42", 19) == 0, "date text from the stamp");
        check(MsgCloseMsg(msg) == 0, "MsgCloseMsg after reading");
    }
    check(MsgGetNumMsg(area) == 1, "MsgGetNumMsg");
    check(MsgCloseArea(area) == 0, "MsgCloseArea");

    /* Success is nonzero here, unlike the calls above that return 0. */
    check(MsgDeleteBase((char *)name, type) != 0, "MsgDeleteBase");
    check(MsgValidate(type, name) == 0, "area gone after MsgDeleteBase");
    /* MSGAREA_NORMAL does not ask for creation, so the open must fail; && makes sure msgapierr is
       looked at only after that failure. */
    check(MsgOpenArea(name, MSGAREA_NORMAL, type) == NULL && msgapierr == MERR_NOENT,
          "deleted area does not open");
    MsgCloseApi();
}

int main(void)
{
    char dir[512], path[600];
    const char *tmp = getenv("TMPDIR");
    struct _stamp st;

    snprintf(dir, sizeof(dir), "%s/kvxcompatXXXXXX", tmp != NULL && *tmp ? tmp : "/tmp");
    /* mkdtemp replaces the X characters in dir itself, so the paths built later use the real name. */
    if (mkdtemp(dir) == NULL) {
        perror("mkdtemp");
        return 2;
    }

    /* The stamp keeps the stored layout: two little-endian words. */
    memset(&st, 0, sizeof(st));
    st.date.da = 15; st.date.mo = 3; st.date.yr = 44;
    st.time.hh = 13; st.time.mm = 45; st.time.ss = 21;
    check(sizeof(st) == 4, "sizeof(struct _stamp)");
    check(sizeof(XMSG) == XMSG_SIZE, "sizeof(XMSG)");
    /* Date: 44 << 9 | 3 << 5 | 15 = 0x586F, stored as 6F 58. Time: 13 << 11 | 45 << 5 | 21 =
       0x6DB5, stored as B5 6D. */
    check(memcmp(&st, "\x6F\x58\xB5\x6D", 4) == 0, "stamp bytes");
    check(strcmp(strmerr(MERR_BADF), MsgStrError(MERR_BADF)) == 0, "strmerr");

    snprintf(path, sizeof(path), "%s/squish", dir);
    round_trip(path, MSGTYPE_SQUISH);
    snprintf(path, sizeof(path), "%s/jam", dir);
    round_trip(path, MSGTYPE_JAM);
    snprintf(path, sizeof(path), "%s/netmail", dir);
    round_trip(path, MSGTYPE_SDM);
    /* path still names the last area, the MSGTYPE_SDM one, which is a directory of its own. */
    check(!exists(path), "*.MSG directory removed");
    /* rmdir refuses a directory that is not empty, so a file left by any of the three areas shows
       up here. */
    check(rmdir(dir) == 0, "nothing left behind");

    if (failures == 0)
        printf("all compatibility checks passed\n");
    return failures == 0 ? 0 : 1;
}
