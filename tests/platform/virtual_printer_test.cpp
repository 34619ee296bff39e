#include "platform/virtual_printer.h"
#include "tests/support/test_env.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace km::platform;

// Parent folders are made first because QFile does not create them. A failed ASSERT leaves just
// this helper, not the calling test. The file is closed on return, so callers can read the text at
// once.
void write_file(const QString &path, const QByteArray &text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
}

// Returns bare names sorted by name, so callers must prefix the folder. A folder that does not
// exist gives an empty list, the same as an empty one.
QStringList files_in(const QString &folder, const QString &pattern)
{
    return QDir(folder).entryList({pattern}, QDir::Files, QDir::Name);
}

// One bound device context on a one-printer spooler writing into the test's folder.
struct Device
{
    explicit Device(VirtualPrinterConfig config = {}, const QString &out = QStringLiteral("out"))
    {
        // Replaces whatever output folder the caller put in the configuration, so pages land under
        // the test data.
        config.output_folder = km::test::data_file(out);
        folder = config.output_folder;
        name = config.name;
        spooler = std::make_unique<VirtualPrinterSpooler>(QList<VirtualPrinterConfig>{config});
        // A new context belongs to no printer; create_printer_dc binds it, and until then
        // capability queries throw.
        dc = spooler->create_dc();
        spooler->create_printer_dc(dc, name);
    }
    std::unique_ptr<VirtualPrinterSpooler> spooler;
    DeviceContext dc = 0;
    QString folder;
    QString name;
};

TEST(VirtualPrinter, DeclarationsComeFromEnvironmentThenDataFolderThenBuiltIn)
{
    qunsetenv(VIRTUAL_PRINTERS_ENV);
    EXPECT_EQ(VirtualPrinterSpooler().enum_printers(), QStringList{VIRTUAL_PRINTER_NAME});

    write_file(km::test::data_file(VIRTUAL_PRINTERS_FILE),
               "[a]\nname=Zebra Desk\ndpi_x=300\ndpi_y=300\npage_width_mm=40\n"
               "page_height_mm=30\nprintable_left=12\nprintable_top=6\n"
               "driver=ZD Driver\nport=USB001\npaper_code=9\nunreported_caps=110\n"
               "driver_path=/opt/zd.so\ndriver_version=3.1.250.7\nfail_end_doc=3\ndelay_ms=25\n"
               "[b]\nmissing=true\n");
    VirtualPrinterSpooler from_data;
    EXPECT_EQ(from_data.enum_printers(), QStringList{QStringLiteral("Zebra Desk")});
    const QList<VirtualPrinterConfig> declared = VirtualPrinterSpooler::declared_printers();
    ASSERT_EQ(declared.size(), 2);
    EXPECT_EQ(declared[1].name, QStringLiteral("b"));
    EXPECT_EQ(declared[0].faults.fail_end_doc, 3);
    EXPECT_EQ(declared[0].faults.delay_ms, 25);
    EXPECT_EQ(declared[0].faults.unreported_caps, QList<int>{110});
    const std::optional<FileVersion> version =
        from_data.get_file_version_info(QStringLiteral("/opt/zd.so"));
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(version->ms, (3u << 16) | 1u);
    EXPECT_EQ(version->ls, (250u << 16) | 7u);
    EXPECT_FALSE(from_data.get_file_version_info(QStringLiteral("/opt/other.so")).has_value());
    const PageFormat g = page_format(declared[0]);
    EXPECT_EQ(g.phys_w, 472); // 40 mm at 300 dpi
    EXPECT_EQ(g.phys_h, 354);
    EXPECT_EQ(g.horz, 460);
    EXPECT_EQ(g.vert, 348);

    const PrinterHandle h = from_data.open_printer(QStringLiteral("Zebra Desk"));
    const PrinterInfo2 info = from_data.get_printer(h);
    EXPECT_EQ(info.driver_name, QStringLiteral("ZD Driver"));
    EXPECT_EQ(info.port_name, QStringLiteral("USB001"));
    ASSERT_TRUE(info.dev_mode.has_value());
    EXPECT_EQ(info.dev_mode->paper_width, 400);
    EXPECT_EQ(info.dev_mode->paper_size, 9);
    from_data.close_printer(h);
    EXPECT_THROW(from_data.open_printer(QStringLiteral("b")), SpoolerError);

    const QString named = km::test::programdata_root() + QStringLiteral("/elsewhere.ini");
    write_file(named, "[x]\nname=Named One\n");
    qputenv(VIRTUAL_PRINTERS_ENV, named.toLocal8Bit());
    EXPECT_EQ(VirtualPrinterSpooler().enum_printers(), QStringList{QStringLiteral("Named One")});
    qunsetenv(VIRTUAL_PRINTERS_ENV);
}

TEST(VirtualPrinter, CapabilitiesFollowTheDeclaration)
{
    VirtualPrinterConfig c;
    c.printable_left = 4;
    c.printable_top = 2;
    c.printable_width = 400;
    c.faults.unreported_caps = {PHYSICALHEIGHT};
    Device d(c);
    // The declared width of 400 is used as it stands, while the height is derived: 320 - 2 = 318.
    // An unreported capability reads as 0 without disturbing values computed from it, so VERTRES
    // still rests on the real page height.
    const std::pair<int, int> expected[] = {
        {LOGPIXELSX, 203},    {LOGPIXELSY, 203},   {HORZRES, 400},       {VERTRES, 318},
        {PHYSICALWIDTH, 464}, {PHYSICALHEIGHT, 0}, {PHYSICALOFFSETX, 4}, {PHYSICALOFFSETY, 2}};
    for (const auto &[index, value] : expected) {
        EXPECT_EQ(d.spooler->get_device_caps(d.dc, index), value) << index;
    }
    const DeviceContext unbound = d.spooler->create_dc();
    EXPECT_THROW(d.spooler->get_device_caps(unbound, HORZRES), SpoolerError);
}

TEST(VirtualPrinter, SafeFileNames)
{
    // Separators, wildcards, quotes and control characters each become an underscore, while dots
    // and spaces are dropped at both ends but kept inside. A name with nothing left becomes
    // "printer", so the result is never empty here and never climbs to a parent folder.
    const std::pair<const char *, const char *> cases[] = {
        {"Virtual Label Printer", "Virtual Label Printer"},
        {"..\\..//etc/passwd", "_..__etc_passwd"},
        {"a:b*c?d\"e<f>g|h", "a_b_c_d_e_f_g_h"},
        {"  .hidden. ", "hidden"},
        {"..", "printer"},
        {"", "printer"},
        {"Принтер\t1", "Принтер_1"},
    };
    for (const auto &[in, out] : cases) {
        EXPECT_EQ(safe_file_name(QString::fromUtf8(in)), QString::fromUtf8(out)) << in;
    }
}

TEST(VirtualPrinter, DocumentWritesPagesAndManifestAbortWritesNothing)
{
    VirtualPrinterConfig c;
    c.printable_left = 10;
    c.printable_top = 5;
    Device d(c);
    LogFont lf;
    lf.face = QStringLiteral("Arial");
    lf.height = 60;
    lf.weight = 700;
    const GdiObject font = d.spooler->create_font(lf);
    const GdiObject pen = d.spooler->create_pen(PS_SOLID, 4, 0);

    d.spooler->start_doc(d.dc, QStringLiteral("Aborted"));
    d.spooler->start_page(d.dc);
    // Aborting discards the started page and leaves the context able to start the next document.
    d.spooler->abort_doc(d.dc);
    EXPECT_TRUE(files_in(d.folder, QStringLiteral("*")).isEmpty());

    d.spooler->start_doc(d.dc, QStringLiteral("Kemri Label"));
    for (int page = 0; page < 2; ++page) {
        d.spooler->start_page(d.dc);
        d.spooler->select_object(d.dc, font);
        d.spooler->select_object(d.dc, pen);
        d.spooler->set_bk_mode(d.dc, TRANSPARENT);
        d.spooler->text_out(d.dc, 0, 0, QStringLiteral("42"));
        d.spooler->move_to(d.dc, 0, 200);
        d.spooler->line_to(d.dc, 300, 200);
        d.spooler->end_page(d.dc);
    }
    // The font selected on the last page is still in force after end_page, so text can be measured
    // between pages. The height equals the requested 60 because a positive font height is the
    // height of the cell.
    EXPECT_TRUE(d.spooler->get_text_extent(d.dc, QStringLiteral("42")).width() > 0);
    EXPECT_EQ(d.spooler->get_text_extent(d.dc, QStringLiteral("42")).height(), 60);
    d.spooler->end_doc(d.dc);

    const QStringList pages = files_in(d.folder, QStringLiteral("*.png"));
    const QStringList manifests = files_in(d.folder, QStringLiteral("*.json"));
    // One image per page and one manifest per document; the aborted document adds to neither
    // count.
    ASSERT_EQ(pages.size(), 2);
    ASSERT_EQ(manifests.size(), 1);
    const QImage image(d.folder + QLatin1Char('/') + pages[0]);
    // The image covers the full physical page, not just the printable area, so drawing coordinates
    // are offset by 10 and 5 when looking up pixels.
    EXPECT_EQ(image.size(), QSize(464, 320));
    // The line lies 200 dots below the printable area's top, itself 5 dots into the page;
    // nothing is drawn left of the printable area.
    EXPECT_LT(qGray(image.pixel(150, 205)), 128);
    EXPECT_EQ(qGray(image.pixel(5, 205)), 255);
    // Text drawn at 0,0 starts at pixel 10,5 and is 60 dots high, hence rows 5 to 64. Counting
    // dark pixels rather than comparing glyphs keeps the check independent of the font actually
    // installed.
    int dark_in_text_cell = 0;
    for (int y = 5; y < 65; ++y) {
        for (int x = 10; x < 80; ++x) {
            dark_in_text_cell += qGray(image.pixel(x, y)) < 128 ? 1 : 0;
        }
    }
    EXPECT_GT(dark_in_text_cell, 100);

    QFile mf(d.folder + QLatin1Char('/') + manifests[0]);
    ASSERT_TRUE(mf.open(QIODevice::ReadOnly));
    const QJsonObject m = QJsonDocument::fromJson(mf.readAll()).object();
    EXPECT_EQ(m[QStringLiteral("document")].toString(), QStringLiteral("Kemri Label"));
    EXPECT_EQ(m[QStringLiteral("printer")].toString(), VIRTUAL_PRINTER_NAME);
    const QJsonArray mpages = m[QStringLiteral("pages")].toArray();
    ASSERT_EQ(mpages.size(), 2);
    // Looks at the second page to show that texts are recorded under the page they were drawn on.
    const QJsonObject op = mpages[1].toObject()[QStringLiteral("texts")].toArray()[0].toObject();
    EXPECT_EQ(op[QStringLiteral("text")].toString(), QStringLiteral("42"));
    EXPECT_EQ(op[QStringLiteral("weight")].toInt(), 700);
}

TEST(VirtualPrinter, DefaultOutputFolderIsTheSafePrinterName)
{
    VirtualPrinterConfig c;
    // With no output folder configured, the name itself becomes a folder; the slash must be
    // replaced or it would create a nested one.
    c.name = QStringLiteral("Shop/Printer");
    VirtualPrinterSpooler spooler({c});
    EXPECT_EQ(spooler.output_folder(c.name),
              km::test::data_folder() + QStringLiteral("/printed/Shop_Printer"));
}

TEST(VirtualPrinter, TheNthCallOfEachDocumentOperationFails)
{
    using Op = std::function<void(VirtualPrinterSpooler &, DeviceContext)>;
    struct Case
    {
        const char *name;
        // A pointer to member lets one loop set a different fault counter for each operation.
        int VirtualFaults::*rule;
        Op op;
    };
    const Op doc = [](VirtualPrinterSpooler &s, DeviceContext dc) {
        s.start_doc(dc, QStringLiteral("d"));
        s.start_page(dc);
        s.end_page(dc);
        s.end_doc(dc);
    };
    const Case cases[] = {{"StartDoc", &VirtualFaults::fail_start_doc, doc},
                          {"StartPage", &VirtualFaults::fail_start_page, doc},
                          {"EndPage", &VirtualFaults::fail_end_page, doc},
                          {"EndDoc", &VirtualFaults::fail_end_doc, doc}};
    for (const Case &c : cases) {
        // Each case writes to its own folder; a shared one would mix the manifests counted at the
        // end.
        Device d({}, QString::fromLatin1(c.name));
        VirtualFaults faults;
        // The operation runs once per document, so the value 2 lets the first document through,
        // fails the second and lets the third through.
        faults.*(c.rule) = 2;
        d.spooler->set_faults(d.name, faults);
        EXPECT_NO_THROW(c.op(*d.spooler, d.dc)) << c.name;
        try {
            c.op(*d.spooler, d.dc);
            ADD_FAILURE() << c.name << " did not fail";
        } catch (const SpoolerError &e) {
            EXPECT_TRUE(e.text().contains(QString::fromLatin1(c.name))) << e.what();
        }
        // A failure after start_doc leaves the document open, so it is aborted before the next one
        // starts. The call is also accepted when start_doc itself failed.
        d.spooler->abort_doc(d.dc);
        EXPECT_NO_THROW(c.op(*d.spooler, d.dc)) << c.name;
        // The manifests are those of the first and third documents; the failed one leaves none,
        // even when it got as far as EndDoc.
        EXPECT_EQ(files_in(d.folder, QStringLiteral("*.json")).size(), 2) << c.name;
    }
}

TEST(VirtualPrinter, SelectedObjectsCannotBeDeleted)
{
    Device d;
    const GdiObject pen = d.spooler->create_pen(PS_SOLID, 2, 0);
    EXPECT_EQ(d.spooler->live_objects(), 1);
    // Selecting returns the object it displaces, here the context's own pen, which live_objects
    // does not count. It must be kept, since selecting it again is what frees the created pen for
    // deletion.
    const GdiObject own = d.spooler->select_object(d.dc, pen);
    EXPECT_THROW(d.spooler->delete_object(pen), SpoolerError);
    EXPECT_EQ(d.spooler->live_objects(), 1);
    EXPECT_EQ(d.spooler->select_object(d.dc, own), pen);
    d.spooler->delete_object(pen);
    EXPECT_EQ(d.spooler->live_objects(), 0);
    EXPECT_THROW(d.spooler->delete_object(pen), SpoolerError);
}

TEST(VirtualPrinter, MissingPrinterIsNeitherListedNorOpened)
{
    Device d;
    VirtualFaults faults;
    faults.missing = true;
    d.spooler->set_faults(d.name, faults);
    EXPECT_TRUE(d.spooler->enum_printers().isEmpty());
    EXPECT_THROW(d.spooler->open_printer(d.name), SpoolerError);
    // Creating a context still works because it names no printer; binding it to the missing one is
    // what fails.
    const DeviceContext dc = d.spooler->create_dc();
    EXPECT_THROW(d.spooler->create_printer_dc(dc, d.name), SpoolerError);
}

} // namespace
